#include "batchdlg.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "appdata.h"
#include "batchsettings.h"
#include "commandline.h"
#include "langmsg.h"
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosusb.h"
#include "registry.h"
#include "twaininterface.h"
#include "ui_dialog.h"

namespace
{
// The platform's presence check: is a scanner of the model behind this device
// library connected now, by the scanner service's list, its lock port or USB?
bool DeviceConfigOnline(const char *a_szDeviceLibrary)
{
    char *pszEntry = COsUsb::DeviceConfigOnline(a_szDeviceLibrary, nullptr, nullptr);
    if (!pszEntry)
    {
        return false;
    }
    OSMEMFREE(pszEntry);
    return true;
}

BatchDlgPresenceFunction s_pfnPresence = DeviceConfigOnline;

std::string Utf8(const std::u16string &a_str)
{
    std::string str((size_t)a_str.size() * 3 + 1, '\0');
    CopyUtf8FromUnicode(str.data(), (int32_t)str.size(), a_str.c_str(), -1);
    str.resize(strlen(str.c_str()));
    return str;
}

std::u16string Utf16(const char *a_sz)
{
    if (!a_sz || !a_sz[0])
    {
        return std::u16string();
    }
    std::u16string str(strlen(a_sz) + 4, u'\0');
    CopyStringFromUtf8(str.data(), (int32_t)str.size(), a_sz);
    str.resize(std::char_traits<char16_t>::length(str.c_str()));
    return str;
}

// UTF-8 into a fixed field, cut at the field's size as the bounded copy does.
void CopyField(char *a_szField, uint64_t a_u64Size, const std::u16string &a_str)
{
    a_szField[0] = 0;
    CopyUtf8FromUnicode(a_szField, (int32_t)a_u64Size, a_str.c_str(), -1);
}

const char *Identity(const char *a_szKey)
{
    return g_poscfg ? g_poscfg->GetByName("dsIdentity", a_szKey) : "";
}

bool IdentityIsOne(const char *a_szKey)
{
    return strcmp(Identity(a_szKey), "1") == 0;
}

// A refused check of an unattended batch is what the night job sees on
// standard error besides the log.
void ReportProblem(const char *a_szText)
{
    OSLOG(1, "%s", a_szText);
    if (g_bUnattended)
    {
        fprintf(stderr, "vellum: %s\n", a_szText);
    }
}

std::u16string RegistryString(CUserRegistry &a_reg, const char *a_szName, const std::u16string &a_strDefault)
{
    return Utf16(a_reg.ReadString(a_szName, Utf8(a_strDefault).c_str()).c_str());
}
} // namespace

void CBatchDlg::SetPresenceFunction(BatchDlgPresenceFunction a_pfnPresence)
{
    s_pfnPresence = a_pfnPresence ? a_pfnPresence : DeviceConfigOnline;
}

CBatchDlg::CBatchDlg(bool a_bRightToLeft, void *a_pParent) : m_bRightToLeft(a_bRightToLeft), m_pvWindow(a_pParent)
{
    m_pvWindow = nullptr;
    LoadRegistry();
    m_bAllowAdobeRgb = IdentityIsOne("AllowAdobeRGB");
    m_bAllowBatchSave = IdentityIsOne("AllowBatchSave");
    m_bAllowCompressed = IdentityIsOne("AllowCompressed");
    m_bAllowFormats = m_bAllowAdobeRgb || m_bAllowBatchSave || m_bAllowCompressed;

    m_aSourceRows[0].m_strName = u"VEXOR Scanner: m7100";
    SStrCpy(m_aSourceRows[0].m_szModelDirectory, sizeof(m_aSourceRows[0].m_szModelDirectory), "vpl_m7100");
    const char *szSourceName = Identity("SourceName");
    const char *szSourceModelDir = Identity("SourceModelDir");
    if (szSourceName[0] && szSourceModelDir[0])
    {
        m_aSourceRows[1].m_strName = Utf16(szSourceName);
        SStrCpy(m_aSourceRows[1].m_szModelDirectory, sizeof(m_aSourceRows[1].m_szModelDirectory), szSourceModelDir);
    }
    if (IdentityIsOne("AllowBatchSource"))
    {
        OSWCHAR wsz[512];
        LoadLanguageString(1302, wsz, 512);
        m_aSourceRows[2].m_strName = wsz;
        SStrCpy(m_aSourceRows[2].m_szModelDirectory, sizeof(m_aSourceRows[2].m_szModelDirectory), "SRC_BATCH");
        m_aSourceRows[2].m_bCheckDevice = false;
        m_aSourceRows[2].m_nSourceIndex = BATCHDLG_FOLDERINDEX;
    }
    m_nSourceRow = -1;
    if (m_strSource == u"savebatch")
    {
        if (m_aSourceRows[2].m_nSourceIndex == BATCHDLG_FOLDERINDEX)
        {
            m_nSourceRow = 2;
        }
    }
    else
    {
        for (int i = 0; i < 2; i++)
        {
            if (!m_aSourceRows[i].m_strName.empty() && m_aSourceRows[i].m_strName == m_strSource)
            {
                m_nSourceRow = i;
                break;
            }
        }
    }
    m_strProfileEnglish = m_strSrcProfile;
}

CBatchDlg::~CBatchDlg() {}

void CBatchDlg::LoadRegistry()
{
    OSLOG(4, "Load registry information...");
    char szTemp[512];
    GetTempImagesFolder(szTemp, sizeof(szTemp));
    m_strSource.clear();
    m_strSrcProfile.clear();
    m_strSrcFolder.clear();
    m_bSrcProgress = true;
    m_strDestFolder = Utf16(szTemp);
    m_strDestPrefix = u"img";
    m_nDestFmt = BATCHDLG_FORMAT_PROPHOTO;
    m_bDestFmtComp = false;
    m_bShowOnScan = true;
    m_lStartingValue = 1;
    m_lCounterDigits = 9;
    CUserRegistry reg;
    if (!reg.Open(false))
    {
        return;
    }
    m_strSource = RegistryString(reg, "Source", m_strSource);
    m_strSrcProfile = RegistryString(reg, "SrcProfile", m_strSrcProfile);
    m_strSrcFolder = RegistryString(reg, "SrcFolder", m_strSrcFolder);
    m_bSrcProgress = reg.ReadBool("SrcProgress", m_bSrcProgress);
    m_strDestFolder = RegistryString(reg, "DestFolder", m_strDestFolder);
    m_strDestPrefix = RegistryString(reg, "DestPrefix", m_strDestPrefix);
    m_nDestFmt = reg.ReadInt("DestFmt", m_nDestFmt);
    m_bDestFmtComp = reg.ReadBool("DestFmtComp", m_bDestFmtComp);
    m_bShowOnScan = reg.ReadBool("ShowOnScan", m_bShowOnScan);
    OSLOG(4, "Source: %s", Utf8(m_strSource).c_str());
    OSLOG(4, "SrcProfile: %s", Utf8(m_strSrcProfile).c_str());
    OSLOG(4, "Src folder: %s", Utf8(m_strSrcFolder).c_str());
    OSLOG(4, "Src progress: %d", (int)m_bSrcProgress);
    OSLOG(4, "Dest folder: %s", Utf8(m_strDestFolder).c_str());
    OSLOG(4, "Dest prefix: %s", Utf8(m_strDestPrefix).c_str());
    OSLOG(4, "Dest fmt: %d", m_nDestFmt);
    OSLOG(4, "Dest fmt compress: %d", (int)m_bDestFmtComp);
    OSLOG(4, "Show on scan: %d", (int)m_bShowOnScan);
    reg.Close();
}

bool CBatchDlg::ApplyCommandLine(const CBatchSettings *a_pbatchsettings)
{
    if (m_aSourceRows[BATCHDLG_FOLDERROW].m_nSourceIndex != BATCHDLG_FOLDERINDEX)
    {
        ReportProblem("settings: unproccessed images is not supported");
        return false;
    }
    // The format list offers only what the configuration allows: an output it
    // does not offer would otherwise be dropped (Adobe RGB) or taken anyway
    // (compression) without a word.
    if (a_pbatchsettings->m_bAdobeRgb && !m_bAllowAdobeRgb)
    {
        ReportProblem("settings: Adobe RGB output (-oa) is not allowed by AllowAdobeRGB");
        return false;
    }
    if (a_pbatchsettings->m_bCompressed && !m_bAllowCompressed)
    {
        ReportProblem("settings: compressed output (-oc) is not allowed by AllowCompressed");
        return false;
    }
    m_nSourceRow = BATCHDLG_FOLDERROW;
    m_strSrcFolder = Utf16(a_pbatchsettings->m_szSourceFolder);
    m_nDestFmt = a_pbatchsettings->m_bAdobeRgb ? BATCHDLG_FORMAT_ADOBERGB : BATCHDLG_FORMAT_PROPHOTO;
    m_bDestFmtComp = a_pbatchsettings->m_bCompressed != 0;
    m_strDestFolder = Utf16(a_pbatchsettings->m_szDestinationFolder);
    m_strDestPrefix = Utf16(a_pbatchsettings->m_szFilePrefix);
    m_lStartingValue = a_pbatchsettings->m_lStartingValue;
    m_lCounterDigits = a_pbatchsettings->m_lCounterDigits;
    m_bSrcProgress = false;
    return true;
}

bool CBatchDlg::PrepareBatch(CTwainInterface *a_pTwain, bool a_bStartBatch)
{
    if (a_pTwain != m_pTwain)
    {
        m_bDsmLoaded = false;
    }
    m_pTwain = a_pTwain;
    m_bStartBatch = a_bStartBatch;
    if (!m_bDsmLoaded && m_pTwain && m_pTwain->IsDsmInstalled(TWAIN_DSMTYPE_TWAINDSM) && m_pTwain->Load(TWAIN_DSMTYPE_TWAINDSM))
    {
        m_bDsmLoaded = true;
    }
    m_bInitializing = true;
    return RunModal();
}

namespace
{
QString Text(uint32_t a_u32Id)
{
    char sz[512];
    LoadLanguageString(a_u32Id, sz, sizeof(sz));
    return QString::fromUtf8(sz);
}

QString QText(const std::u16string &a_str)
{
    return QString::fromUtf16(a_str.c_str(), (qsizetype)a_str.size());
}

std::u16string U16(const QString &a_qstr)
{
    return std::u16string((const char16_t *)a_qstr.utf16(), (size_t)a_qstr.size());
}
} // namespace

// The dialog's window: the controls show what the dialog's choices hold, and
// every change goes back to them and through their checks.
class CBatchDlgWindow : public CDialog
{
public:
    explicit CBatchDlgWindow(CBatchDlg *a_pbatchdlg) : CDialog(101, nullptr), m_pbatchdlg(a_pbatchdlg) {}

    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        SetDialogFonts(this);
        SetWindowText(Text(1300).toUtf8().constData());
        QWidget *pwidget = GetWidget();
        if (!pwidget)
        {
            return TRUE;
        }
        BatchDlgControls &controls = m_pbatchdlg->Controls();
        QVBoxLayout *playout = new QVBoxLayout(pwidget);
        QFormLayout *pform = new QFormLayout();
        playout->addLayout(pform);
        m_pcomboSource = new QComboBox(pwidget);
        for (const BatchDlgListEntry &entry : controls.vecSources)
        {
            m_pcomboSource->addItem(QText(entry.strText));
        }
        m_pcomboSource->setCurrentIndex(controls.nSourceSel);
        pform->addRow(Text(1301), m_pcomboSource);
        m_plabelStatus = new QLabel(pwidget);
        pform->addRow(QString(), m_plabelStatus);
        m_peditSource = new QLineEdit(QText(controls.strSrcFolder), pwidget);
        pform->addRow(Text(1330), m_peditSource);
        m_peditDest = new QLineEdit(QText(controls.strDestFolder), pwidget);
        pform->addRow(Text(1350), m_peditDest);
        m_pcomboFormat = new QComboBox(pwidget);
        for (const BatchDlgListEntry &entry : controls.vecFormats)
        {
            m_pcomboFormat->addItem(QText(entry.strText));
        }
        m_pcomboFormat->setCurrentIndex(controls.nFormatSel);
        pform->addRow(Text(1360), m_pcomboFormat);
        m_pcheckCompressed = new QCheckBox(Text(1370), pwidget);
        m_pcheckCompressed->setChecked(controls.bDestFmtComp);
        pform->addRow(QString(), m_pcheckCompressed);
        m_peditPrefix = new QLineEdit(QText(controls.strPrefix), pwidget);
        pform->addRow(Text(1381), m_peditPrefix);
        m_peditStart = new QLineEdit(QText(controls.strStartingValue), pwidget);
        pform->addRow(Text(1382), m_peditStart);
        m_pcheckShow = new QCheckBox(Text(1390), pwidget);
        m_pcheckShow->setChecked(controls.bShowOnScan);
        playout->addWidget(m_pcheckShow);
        QHBoxLayout *pbuttons = new QHBoxLayout();
        m_pbuttonOk = new QPushButton(Text(m_pbatchdlg->IsStartBatch() ? 1391 : 1700), pwidget);
        QPushButton *pbuttonCancel = new QPushButton(Text(1701), pwidget);
        pbuttons->addStretch();
        pbuttons->addWidget(m_pbuttonOk);
        pbuttons->addWidget(pbuttonCancel);
        playout->addLayout(pbuttons);
        AddControl(301, m_pcomboSource);
        AddControl(302, m_plabelStatus);
        AddControl(310, m_peditSource);
        AddControl(314, m_peditDest);
        AddControl(318, m_peditPrefix);
        AddControl(320, m_peditStart);
        AddControl(1, m_pbuttonOk);
        AddControl(2, pbuttonCancel);
        QObject::connect(m_pcomboSource, &QComboBox::currentIndexChanged, [this](int a_i) {
            m_pbatchdlg->Controls().nSourceSel = a_i;
            m_pbatchdlg->OnCbnSelchangeSource();
            Refresh();
        });
        QObject::connect(m_pcomboFormat, &QComboBox::currentIndexChanged, [this](int a_i) {
            m_pbatchdlg->Controls().nFormatSel = a_i;
            m_pbatchdlg->OnCbnSelchangeFormat();
            Refresh();
        });
        for (QLineEdit *pedit : {m_peditSource, m_peditDest, m_peditPrefix, m_peditStart})
        {
            QObject::connect(pedit, &QLineEdit::textEdited, [this]() {
                TakeControls();
                m_pbatchdlg->OnEnChange();
                Refresh();
            });
        }
        QObject::connect(m_pbuttonOk, &QPushButton::clicked, [this]() { PostMessage(WM_COMMAND, IDOK); });
        QObject::connect(pbuttonCancel, &QPushButton::clicked, [this]() { PostMessage(WM_COMMAND, IDCANCEL); });
        Refresh();
        return TRUE;
    }
    void OnOK() override
    {
        TakeControls();
        if (m_pbatchdlg->OnBnClickedOk())
        {
            EndDialog(IDOK);
        }
        Refresh();
    }

private:
    void TakeControls()
    {
        BatchDlgControls &controls = m_pbatchdlg->Controls();
        controls.strSrcFolder = U16(m_peditSource->text());
        controls.strDestFolder = U16(m_peditDest->text());
        controls.strPrefix = U16(m_peditPrefix->text());
        controls.strStartingValue = U16(m_peditStart->text());
        controls.bDestFmtComp = m_pcheckCompressed->isChecked();
        controls.bShowOnScan = m_pcheckShow->isChecked();
    }
    // The checks clean the prefix and the starting value as they are typed.
    void Refresh()
    {
        const BatchDlgControls &controls = m_pbatchdlg->Controls();
        if (U16(m_peditPrefix->text()) != controls.strPrefix)
        {
            m_peditPrefix->setText(QText(controls.strPrefix));
        }
        if (U16(m_peditStart->text()) != controls.strStartingValue)
        {
            m_peditStart->setText(QText(controls.strStartingValue));
        }
        m_plabelStatus->setText(controls.nStatusText ? Text((uint32_t)controls.nStatusText) : QString());
        m_pbuttonOk->setEnabled(controls.bOkEnabled);
    }

    CBatchDlg *m_pbatchdlg;
    QComboBox *m_pcomboSource = nullptr;
    QLabel *m_plabelStatus = nullptr;
    QLineEdit *m_peditSource = nullptr;
    QLineEdit *m_peditDest = nullptr;
    QComboBox *m_pcomboFormat = nullptr;
    QCheckBox *m_pcheckCompressed = nullptr;
    QLineEdit *m_peditPrefix = nullptr;
    QLineEdit *m_peditStart = nullptr;
    QCheckBox *m_pcheckShow = nullptr;
    QPushButton *m_pbuttonOk = nullptr;
};

bool CBatchDlg::RunModal()
{
    m_bModalResult = false;
    m_bPressedAtOnce = false;
    OnInitDialog();
    if (m_bPressedAtOnce)
    {
        return m_bModalResult;
    }
    // Without a running window layer the window cannot open: the dialog ends
    // without OK and its choices stay for the calls of its checks.
    CBatchDlgWindow batchdlgwindow(this);
    batchdlgwindow.SetRightToLeft(m_bRightToLeft);
    return batchdlgwindow.DoModal() == IDOK;
}

void CBatchDlg::EndDialog(bool a_bOk)
{
    m_bModalResult = a_bOk;
}

void CBatchDlg::OnInitDialog()
{
    OSLOG(4, ">>> CBatchDlg::OnInitDialog()");
    if (m_pTwain)
    {
        m_pTwain->SetParentWindow(this);
    }
    FillSources();
    m_controls.strSrcFolder = m_strSrcFolder;
    m_controls.bSrcProgress = m_bSrcProgress;
    m_controls.strDestFolder = m_strDestFolder;
    FillFormats();
    m_controls.bDestFmtComp = m_bAllowCompressed && m_bDestFmtComp;
    m_controls.strPrefix = m_strDestPrefix;
    char sz[32];
    SStrPrintf(sz, sizeof(sz), "%d", m_lStartingValue);
    m_controls.strStartingValue = Utf16(sz);
    m_controls.bShowOnScan = m_bShowOnScan;
    m_bInitializing = false;
    if (g_bUnattended || (m_bStartBatch && !m_bShowOnScan))
    {
        m_bPressedAtOnce = true;
        OnBnClickedOk();
    }
    else
    {
        Validate(true, false, false);
    }
    OSLOG(4, ">>> CBatchDlg::OnInitDialog done...");
}

void CBatchDlg::FillSources()
{
    std::u16string strRemembered;
    const bool blRemembered = m_nSourceRow >= 0;
    if (blRemembered)
    {
        strRemembered = m_aSourceRows[m_nSourceRow].m_strName;
    }
    m_controls.vecSources.clear();
    m_controls.nSourceSel = -1;
    m_nSourceRow = -1;
    if (m_bDsmLoaded && m_pTwain)
    {
        for (int i = 0;; i++)
        {
            const char *szName = m_pTwain->GetSourceName(i);
            if (!szName || !szName[0])
            {
                break;
            }
            const std::u16string strName = Utf16(szName);
            for (int j = 0; j < 2; j++)
            {
                if (!m_aSourceRows[j].m_strName.empty() && m_aSourceRows[j].m_strName == strName)
                {
                    m_controls.vecSources.push_back({strName, j});
                    m_aSourceRows[j].m_nSourceIndex = i;
                    if (blRemembered && strName == strRemembered)
                    {
                        m_controls.nSourceSel = (int)m_controls.vecSources.size() - 1;
                        m_nSourceRow = j;
                    }
                    break;
                }
            }
        }
    }
    if (m_aSourceRows[2].m_nSourceIndex == BATCHDLG_FOLDERINDEX)
    {
        m_controls.vecSources.push_back({m_aSourceRows[2].m_strName, 2});
        if (blRemembered && m_aSourceRows[2].m_strName == strRemembered)
        {
            m_controls.nSourceSel = (int)m_controls.vecSources.size() - 1;
            m_nSourceRow = 2;
        }
    }
    if (m_controls.nSourceSel < 0 && !m_controls.vecSources.empty())
    {
        m_controls.nSourceSel = 0;
        m_nSourceRow = m_controls.vecSources[0].nValue;
    }
    OnSourceChange();
}

void CBatchDlg::OnCbnSelchangeSource()
{
    OnSourceChange();
}

void CBatchDlg::OnSourceChange()
{
    if (m_controls.nSourceSel >= 0 && m_controls.nSourceSel < (int)m_controls.vecSources.size())
    {
        m_nSourceRow = m_controls.vecSources[m_controls.nSourceSel].nValue;
    }
    else if (!m_controls.vecSources.empty())
    {
        m_controls.nSourceSel = 0;
        m_nSourceRow = m_controls.vecSources[0].nValue;
    }
    else
    {
        m_nSourceRow = -1;
    }
    SelectSource(false);
}

void CBatchDlg::OnBnClickedRetry()
{
    OSLOG(4, "batch dlg - retry");
    SelectSource(false);
}

bool CBatchDlg::SelectSource(bool a_bForce)
{
    const bool blOpen = (m_nOpenSource >= 0 && m_nOpenSource != BATCHDLG_FOLDERINDEX) || a_bForce;
    if (blOpen && (m_nSourceRow < 0 || m_aSourceRows[m_nSourceRow].m_nSourceIndex != m_nOpenSource || a_bForce))
    {
        if (m_pTwain)
        {
            m_pTwain->UnloadProfiles();
            m_pTwain->Close();
        }
        m_bPackageFound = false;
        m_nOpenSource = -1;
    }
    if (m_nSourceRow < 0 || m_nSourceRow == BATCHDLG_FOLDERROW)
    {
        UpdateSourceStatus(false);
        return true;
    }
    SourceRow &row = m_aSourceRows[m_nSourceRow];
    const int c = row.m_nSourceIndex;
    if (c != m_nOpenSource)
    {
        GetProfilesFolder(m_szPath, sizeof(m_szPath), row.m_szModelDirectory);
        OsCfgSetEnv("VPL_PROFILESDIR", m_szPath);
        if (row.m_bCheckDevice)
        {
            char szLibrary[512];
            OsFilePathCopy(szLibrary, sizeof(szLibrary), g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY) : "");
            OsFilePathAppend(szLibrary, sizeof(szLibrary), row.m_szModelDirectory);
            OsFilePathAppend(szLibrary, sizeof(szLibrary), "lib");
            OsFilePathAppend(szLibrary, sizeof(szLibrary), "device.so");
            const bool blConnected = s_pfnPresence(szLibrary);
            if (!blConnected && !IsSimulationConfigured(row.m_szModelDirectory) && !IdentityIsOne("AllowSimulation"))
            {
                UpdateSourceStatus(false);
                return false;
            }
        }
        bool blSimulation = false;
        if (!m_pTwain || c < 0 || !m_pTwain->Open(c, this, GetProductTitle(false), !IdentityIsOne("AllowSimulation"), &blSimulation))
        {
            UpdateSourceStatus(false);
            return false;
        }
        m_nOpenSource = c;
    }
    if (m_nOpenSource != -1 && m_pTwain)
    {
        const std::u16string strSerial = Utf16(m_pTwain->GetSerialNumber());
        char szPackage[512];
        GetPackagePath(szPackage, sizeof(szPackage), strSerial.c_str());
        m_bPackageFound = OsFileExists(szPackage);
        if (!m_bPackageFound)
        {
            OSLOG(1, "No package for: %s", m_pTwain->GetSerialNumber());
        }
    }
    UpdateSourceStatus(true);
    FillProfiles();
    return true;
}

bool CBatchDlg::IsSimulationConfigured(const char *a_szModelDirectory)
{
    if (!IdentityIsOne("CheckSimulation") || !g_poscfg)
    {
        return false;
    }
    const struct
    {
        uint32_t u32Tag;
        const char *szLog;
    } aroot[] = {{OS_CFGTAG_ROOTPATHUSER, "user path has simulation on"}, {OS_CFGTAG_ROOTPATHLEGACY, "legacy path has simulation on"}};
    for (const auto &root : aroot)
    {
        char szPath[512];
        OsFilePathCopy(szPath, sizeof(szPath), g_poscfg->Get(OS_CFGSECTION_MAIN, root.u32Tag));
        OsFilePathAppend(szPath, sizeof(szPath), a_szModelDirectory);
        OsFilePathAppend(szPath, sizeof(szPath), "twain");
        OsFilePathAppend(szPath, sizeof(szPath), "const.ini");
        if (!OsFileExists(szPath))
        {
            continue;
        }
        char *szText = nullptr;
        uint64_t u64Size = 0;
        if (OsFileReadFile(szPath, (void **)&szText, true, 0, &u64Size, -1) != OS_STS_SUCCESS || !szText)
        {
            continue;
        }
        const bool blOn = StrIstr(szText, "simulation=true") && !StrIstr(szText, ";simulation=true");
        OSMEMFREE(szText);
        if (blOn)
        {
            OSLOG(4, "%s", root.szLog);
            return true;
        }
    }
    return false;
}

void CBatchDlg::UpdateSourceStatus(bool a_bOpened)
{
    if (m_nSourceRow == BATCHDLG_FOLDERROW)
    {
        m_controls.nStatusText = 0;
        m_controls.bRetryVisible = false;
    }
    else
    {
        m_controls.bRetryVisible = !a_bOpened && m_bDsmLoaded;
        if (!a_bOpened)
        {
            m_controls.nStatusText = m_bDsmLoaded ? 1305 : 1304;
        }
        else
        {
            m_controls.nStatusText = m_bPackageFound ? 0 : 1306;
        }
    }
    Validate(false, false, false);
}

void CBatchDlg::FillFormats()
{
    m_controls.vecFormats.clear();
    m_controls.nFormatSel = -1;
    m_nFormat = -1;
    OSWCHAR wsz[512];
    LoadLanguageString(1361, wsz, 512);
    m_controls.vecFormats.push_back({wsz, BATCHDLG_FORMAT_PROPHOTO});
    if (m_bAllowAdobeRgb)
    {
        LoadLanguageString(1362, wsz, 512);
        m_controls.vecFormats.push_back({wsz, BATCHDLG_FORMAT_ADOBERGB});
    }
    if (m_bAllowBatchSave)
    {
        LoadLanguageString(1363, wsz, 512);
        m_controls.vecFormats.push_back({wsz, BATCHDLG_FORMAT_UNPROCESSED});
    }
    for (size_t i = 0; i < m_controls.vecFormats.size(); i++)
    {
        if (m_controls.vecFormats[i].nValue == m_nDestFmt)
        {
            m_controls.nFormatSel = (int)i;
            m_nFormat = m_nDestFmt;
        }
    }
    if (m_controls.nFormatSel < 0 && !m_controls.vecFormats.empty())
    {
        m_controls.nFormatSel = 0;
    }
    OnFormatChange();
}

void CBatchDlg::OnCbnSelchangeFormat()
{
    OnFormatChange();
}

void CBatchDlg::OnFormatChange()
{
    if (m_controls.nFormatSel >= 0 && m_controls.nFormatSel < (int)m_controls.vecFormats.size())
    {
        m_nFormat = m_controls.vecFormats[m_controls.nFormatSel].nValue;
    }
    else if (!m_controls.vecFormats.empty())
    {
        m_controls.nFormatSel = 0;
        m_nFormat = m_controls.vecFormats[0].nValue;
    }
    else
    {
        m_nFormat = -1;
    }
}

void CBatchDlg::FillProfiles()
{
    m_controls.vecProfiles.clear();
    m_controls.nProfileSel = -1;
    if (!m_pTwain || !m_pTwain->LoadProfiles())
    {
        return;
    }
    const int32_t i32Count = m_pTwain->GetProfileCount();
    for (int32_t i = 0; i < i32Count; i++)
    {
        char szName[256];
        if (!m_pTwain->GetProfileName(i, szName, sizeof(szName)))
        {
            break;
        }
        m_controls.vecProfiles.push_back(Utf16(szName));
        const char *szEnglish = m_pTwain->GetProfileEnglishName(i);
        if (szEnglish && Utf16(szEnglish) == m_strProfileEnglish)
        {
            m_controls.nProfileSel = (int)i;
        }
    }
    if (m_controls.nProfileSel < 0)
    {
        m_controls.nProfileSel = m_pTwain->GetSelectedProfile();
    }
    if (m_controls.nProfileSel >= 0)
    {
        const char *szEnglish = m_pTwain->GetProfileEnglishName(m_controls.nProfileSel);
        m_strProfileEnglish = Utf16(szEnglish);
    }
}

void CBatchDlg::OnEnChange()
{
    Validate(false, false, false);
}

bool CBatchDlg::OnBnClickedOk()
{
    OSLOG(4, "batch dlg - OK/Start");
    const bool blValid = Validate(true, true, !g_bUnattended);
    if (blValid)
    {
        if (m_pTwain)
        {
            m_pTwain->SetParentWindow(nullptr);
        }
        EndDialog(true);
        return true;
    }
    if (g_bUnattended)
    {
        if (m_pTwain)
        {
            m_pTwain->SetParentWindow(nullptr);
        }
        EndDialog(false);
    }
    return false;
}

bool CBatchDlg::Validate(bool a_bNameMessages, bool a_bSourceMessages, bool a_bStore)
{
    bool blResult = true;
    std::vector<int> vecStrings;
    int nSummary = 0;
    const bool blReportSource = !m_bInitializing && a_bSourceMessages;
    const bool blReportName = !m_bInitializing && a_bNameMessages;
    auto Report = [](int32_t a_i32Code, const char *a_szLog) {
        ReportProblem(a_szLog);
        SetExitCode(a_i32Code, false);
    };

    if (m_nSourceRow < 0)
    {
        blResult = false;
        if (blReportSource)
        {
            if (m_controls.vecSources.empty() && !m_bDsmLoaded)
            {
                Report(50, "no TWAIN DSM");
                vecStrings.push_back(1403);
            }
            else
            {
                Report(51, "no source selected");
                nSummary = 1404;
            }
        }
    }
    else if (m_nSourceRow == BATCHDLG_FOLDERROW)
    {
        const std::string strFolder = Utf8(m_controls.strSrcFolder.substr(0, 512));
        if (!OsFileExists(strFolder.c_str()))
        {
            blResult = false;
            if (blReportSource)
            {
                Report(54, "source folder does not exists");
                vecStrings.push_back(1400);
                nSummary = 0;
            }
        }
    }
    else if (m_controls.bRetryVisible || m_controls.nProfileSel < 0)
    {
        blResult = false;
        if (blReportSource)
        {
            Report(52, "no scanner found or no profiles");
            nSummary = 1404;
        }
    }
    else if (m_bStartBatch && !m_bPackageFound)
    {
        blResult = false;
        if (blReportSource)
        {
            Report(53, "no configuration package for the scanner");
            nSummary = 1404;
        }
    }

    if (Utf8(m_controls.strDestFolder.substr(0, 512)).empty())
    {
        blResult = false;
        if (blReportSource)
        {
            Report(55, "no destination folder provided");
            nSummary = vecStrings.empty() ? 1404 : 1405;
        }
    }
    if (!CleanPrefix(0, 64))
    {
        blResult = false;
        if (blReportName)
        {
            Report(56, "invalid prefix");
            vecStrings.push_back(1401);
            if (nSummary)
            {
                nSummary = 1405;
            }
        }
    }
    if (!CleanStartingValue(1, m_lCounterDigits))
    {
        blResult = false;
        if (blReportName)
        {
            Report(57, "invalid starting value");
            if (vecStrings.size() < 10)
            {
                vecStrings.push_back(1402);
            }
            if (nSummary)
            {
                nSummary = 1405;
            }
        }
    }

    if (blResult && a_bStore)
    {
        StoreChoices();
    }
    if (!blResult && (!vecStrings.empty() || nSummary))
    {
        std::u16string strText;
        OSWCHAR wsz[512];
        for (size_t i = 0; i < vecStrings.size(); i++)
        {
            LoadLanguageString(vecStrings[i], wsz, 512);
            if (i)
            {
                strText += u"\n";
            }
            strText += wsz;
        }
        if (nSummary)
        {
            if (!strText.empty())
            {
                strText += u"\n";
            }
            LoadLanguageString(nSummary, wsz, 512);
            strText += wsz;
        }
        ShowLanguageMessageArg(nullptr, 1406, Utf8(strText).c_str(), MB_ICONERROR);
    }
    m_controls.bOkEnabled = blResult;
    return blResult;
}

void CBatchDlg::StoreChoices()
{
    auto StoreString = [](const char *a_szName, std::u16string *a_pstrMember, const std::u16string &a_strValue) {
        if (*a_pstrMember != a_strValue)
        {
            WriteRegistryString(a_szName, Utf8(a_strValue).c_str());
            *a_pstrMember = a_strValue;
        }
    };
    auto StoreBool = [](const char *a_szName, bool *a_pbMember, bool a_bValue) {
        if (*a_pbMember != a_bValue)
        {
            WriteRegistryBool(a_szName, a_bValue);
            *a_pbMember = a_bValue;
        }
    };
    const std::u16string strSource =
        m_nSourceRow == BATCHDLG_FOLDERROW ? std::u16string(u"savebatch") : (m_nSourceRow >= 0 ? m_aSourceRows[m_nSourceRow].m_strName : std::u16string());
    StoreString("Source", &m_strSource, strSource);
    StoreString("SrcProfile", &m_strSrcProfile, m_strProfileEnglish);
    StoreString("SrcFolder", &m_strSrcFolder, m_controls.strSrcFolder);
    StoreBool("SrcProgress", &m_bSrcProgress, m_controls.bSrcProgress);
    StoreString("DestFolder", &m_strDestFolder, m_controls.strDestFolder);
    StoreString("DestPrefix", &m_strDestPrefix, m_controls.strPrefix);
    if (m_nDestFmt != m_nFormat)
    {
        WriteRegistryInt("DestFmt", m_nFormat);
        m_nDestFmt = m_nFormat;
    }
    StoreBool("DestFmtComp", &m_bDestFmtComp, m_controls.bDestFmtComp);
    StoreBool("ShowOnScan", &m_bShowOnScan, m_controls.bShowOnScan);
    m_lStartingValue = (int32_t)strtol(Utf8(m_controls.strStartingValue).c_str(), nullptr, 10);
}

bool CBatchDlg::CleanText(std::u16string *a_pstr, int a_nLeast, int a_nMost, bool a_bDigits)
{
    std::u16string strClean;
    for (char16_t wc : *a_pstr)
    {
        const bool blAllowed = a_bDigits ? (wc >= u'0' && wc <= u'9') : std::u16string(u"\\/:*?\"<>|").find(wc) == std::u16string::npos;
        if (blAllowed && (int)strClean.size() < a_nMost)
        {
            strClean += wc;
        }
    }
    if (strClean == *a_pstr)
    {
        return (int)strClean.size() >= a_nLeast;
    }
    if (!m_bInitializing)
    {
        *a_pstr = strClean;
    }
    return false;
}

bool CBatchDlg::CleanPrefix(int a_nLeast, int a_nMost)
{
    return CleanText(&m_controls.strPrefix, a_nLeast, a_nMost, false);
}

bool CBatchDlg::CleanStartingValue(int a_nLeast, int a_nMost)
{
    return CleanText(&m_controls.strStartingValue, a_nLeast, a_nMost, true);
}

void CBatchDlg::GetBatchSettings(CBatchSettings *a_pbatchsettings)
{
    if (m_nSourceRow == BATCHDLG_FOLDERROW)
    {
        a_pbatchsettings->m_bScannerSource = 0;
        a_pbatchsettings->m_szModelDirectory[0] = 0;
        CopyField(a_pbatchsettings->m_szSourceFolder, sizeof(a_pbatchsettings->m_szSourceFolder), m_strSrcFolder);
        a_pbatchsettings->m_bShowScanningWindow = 0;
    }
    else
    {
        a_pbatchsettings->m_bScannerSource = 1;
        a_pbatchsettings->m_szModelDirectory[0] = 0;
        if (m_nSourceRow >= 0)
        {
            SStrCpy(a_pbatchsettings->m_szModelDirectory, sizeof(a_pbatchsettings->m_szModelDirectory), m_aSourceRows[m_nSourceRow].m_szModelDirectory);
        }
        a_pbatchsettings->m_szSourceFolder[0] = 0;
        a_pbatchsettings->m_bShowScanningWindow = m_bSrcProgress ? 1 : 0;
    }
    CopyField(a_pbatchsettings->m_szDestinationFolder, sizeof(a_pbatchsettings->m_szDestinationFolder), m_strDestFolder);
    if (m_nFormat == BATCHDLG_FORMAT_UNPROCESSED)
    {
        a_pbatchsettings->m_bProcessImages = 0;
        a_pbatchsettings->m_szFilePrefix[0] = 0;
        a_pbatchsettings->m_bCompressed = 0;
        a_pbatchsettings->m_bAdobeRgb = 0;
        a_pbatchsettings->m_lStartingValue = 0;
        a_pbatchsettings->m_lCounterDigits = 9;
    }
    else
    {
        a_pbatchsettings->m_bProcessImages = 1;
        CopyField(a_pbatchsettings->m_szFilePrefix, sizeof(a_pbatchsettings->m_szFilePrefix), m_strDestPrefix);
        a_pbatchsettings->m_bCompressed = m_bDestFmtComp ? 1 : 0;
        a_pbatchsettings->m_bAdobeRgb = m_nFormat == BATCHDLG_FORMAT_ADOBERGB ? 1 : 0;
        a_pbatchsettings->m_lStartingValue = m_lStartingValue;
        a_pbatchsettings->m_lCounterDigits = m_lCounterDigits;
    }
}
