/*
 * Runs the dialog in which a batch's source, profile, output and destination are chosen, with a
 * window or without one. CBatchDlg keeps the remembered choices in its members and the choices
 * being edited in m_controls; the window class copies its widgets into m_controls, calls the
 * matching handler and draws the result again through Sync. Validate judges m_controls, sets the
 * state of OK and, on an accepted OK, has StoreChoices carry the edits into the members and the
 * registry. An unattended run stores nothing, so its choices must come from ApplyCommandLine
 * before PrepareBatch. GetBatchSettings reads the members and therefore belongs after both.
 */
#include "batchdlg.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <QLineEdit>

#include "appdata.h"
#include "batchprocess.h"
#include "batchsettings.h"
#include "commandline.h"
#include "imagequeuesave.h"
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
    // The entry found is an allocated string that belongs to this function; only its presence
    // matters, and it is freed at once.
    char *pszEntry = COsUsb::DeviceConfigOnline(a_szDeviceLibrary, nullptr, nullptr);
    if (!pszEntry)
    {
        return false;
    }
    OSMEMFREE(pszEntry);
    return true;
}

// One pointer for the whole program: a function set through SetPresenceFunction serves each dialog
// object from then on.
BatchDlgPresenceFunction s_pfnPresence = DeviceConfigOnline;

std::string Utf8(const std::u16string &a_str)
{
    // One UTF-16 unit takes at most three bytes in UTF-8, and a surrogate pair takes four for its
    // two units, so this size is enough. "é€" gets 7 bytes and uses 5; the string is then cut at
    // its terminator.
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
    // UTF-8 never needs more UTF-16 units than it has bytes, so the byte count is enough, and the
    // extra units leave room for the terminator.
    std::u16string str(strlen(a_sz) + 4, u'\0');
    CopyStringFromUtf8(str.data(), (int32_t)str.size(), a_sz);
    str.resize(std::char_traits<char16_t>::length(str.c_str()));
    return str;
}

// UTF-8 into a fixed field, cut at the field's size as the bounded copy does.
void CopyField(char *a_szField, uint64_t a_u64Size, const std::u16string &a_str)
{
    // Emptied first, so that the field holds a string whatever the conversion writes.
    a_szField[0] = 0;
    CopyUtf8FromUnicode(a_szField, (int32_t)a_u64Size, a_str.c_str(), -1);
}

const char *Identity(const char *a_szKey)
{
    // Without a configuration store each key reads as empty, which leaves every switch tested by
    // IdentityIsOne off.
    return g_poscfg ? g_poscfg->GetByName("dsIdentity", a_szKey) : "";
}

bool IdentityIsOne(const char *a_szKey)
{
    // Only the exact value "1" switches a key on; "true" or "01" leaves it off.
    return strcmp(Identity(a_szKey), "1") == 0;
}

// A refused check of an unattended batch is what the night job sees on
// standard error besides the log: a_szWords, when given, are the words of the
// window's message for it, which standard error then says.
void ReportProblem(const char *a_szText, const char *a_szWords = nullptr)
{
    // The log gets the technical text in any case; the operator's words replace it on standard
    // error alone.
    OSLOG(1, "%s", a_szText);
    if (g_bUnattended)
    {
        fprintf(stderr, "vellum: %s\n", a_szWords && a_szWords[0] ? a_szWords : a_szText);
    }
}

// A folder refused for the length of the names made in it: the system's
// sentence (a_u32Sentence), then how many bytes the folder may have
// (a_u32Limit, whose placeholder takes a_u64Max).
std::string LimitWords(uint32_t a_u32Sentence, uint32_t a_u32Limit, uint64_t a_u64Max)
{
    return LanguageText(a_u32Sentence) + " " + LanguageText(a_u32Limit, std::to_string(a_u64Max).c_str());
}

std::u16string RegistryString(CUserRegistry &a_reg, const char *a_szName, const std::u16string &a_strDefault)
{
    return Utf16(a_reg.ReadString(a_szName, Utf8(a_strDefault).c_str()).c_str());
}
} // namespace

void CBatchDlg::SetPresenceFunction(BatchDlgPresenceFunction a_pfnPresence)
{
    // Null puts the platform's own check back.
    s_pfnPresence = a_pfnPresence ? a_pfnPresence : DeviceConfigOnline;
}

CBatchDlg::CBatchDlg(bool a_bRightToLeft, void *) : m_bRightToLeft(a_bRightToLeft)
{
    // Has to come first: the source row is found further down by comparing the remembered
    // m_strSource with the names of the rows.
    LoadRegistry();
    m_bAllowAdobeRgb = IdentityIsOne("AllowAdobeRGB");
    m_bAllowBatchSave = IdentityIsOne("AllowBatchSave");
    m_bAllowCompressed = IdentityIsOne("AllowCompressed");
    // When none of the three is allowed there is nothing to choose, and LayoutOutputGroup takes
    // the whole format group out of the window.
    m_bAllowFormats = m_bAllowAdobeRgb || m_bAllowBatchSave || m_bAllowCompressed;

    m_aSourceRows[0].m_strName = u"VEXOR Scanner: m7100";
    SStrCpy(m_aSourceRows[0].m_szModelDirectory, sizeof(m_aSourceRows[0].m_szModelDirectory), "vpl_m7100");
    const char *szSourceName = Identity("SourceName");
    const char *szSourceModelDir = Identity("SourceModelDir");
    // The second scanner row needs both its name and its model directory. With either one missing
    // its name stays empty, and the searches through the rows pass over empty names.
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
        // This marker stands in for a TWAIN index. It also tells ApplyCommandLine and FillSources
        // that the configuration offers the folder row at all.
        m_aSourceRows[2].m_nSourceIndex = BATCHDLG_FOLDERINDEX;
    }
    m_nSourceRow = -1;
    // The folder source is remembered by this fixed word, because its shown name changes with the
    // language. If the configuration no longer offers it, the row stays -1 and FillSources takes
    // the first entry of the list.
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
            // An empty remembered source would otherwise match the empty name of an unused row.
            if (!m_aSourceRows[i].m_strName.empty() && m_aSourceRows[i].m_strName == m_strSource)
            {
                m_nSourceRow = i;
                break;
            }
        }
    }
    // FillProfiles looks for this English name, so the remembered profile is selected again once
    // its source is open.
    m_strProfileEnglish = m_strSrcProfile;
}

CBatchDlg::~CBatchDlg() {}

// Sets each default before the registry is opened and hands it on as the fallback of its own read,
// so a missing key leaves a complete set of choices. The starting value and the number of digits
// are not read from the registry: a new dialog object begins at 1 with nine digits.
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

// Turns a command line's settings into the dialog's choices, with the folder row as the source.
// The refusals all come before the first change, so after false the choices are as they were.
bool CBatchDlg::ApplyCommandLine(const CBatchSettings *a_pbatchsettings)
{
    // The constructor sets this marker only when AllowBatchSource is "1".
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
    // The starting value and the digits go into the members; OnInitDialog later writes the value
    // into its field as text, and Validate checks it against this number of digits.
    m_lStartingValue = a_pbatchsettings->m_lStartingValue;
    m_lCounterDigits = a_pbatchsettings->m_lCounterDigits;
    m_bSrcProgress = false;
    return true;
}

bool CBatchDlg::PrepareBatch(CTwainInterface *a_pTwain, bool a_bStartBatch)
{
    if (a_pTwain != m_pTwain)
    {
        // The manager was loaded through the former interface object, so another one has to load
        // it for itself.
        m_bDsmLoaded = false;
    }
    m_pTwain = a_pTwain;
    m_bStartBatch = a_bStartBatch;
    // A manager that is missing or does not load is no reason to stop: FillSources then offers no
    // scanner, but the folder source still works.
    if (!m_bDsmLoaded && m_pTwain && m_pTwain->IsDsmInstalled(TWAIN_DSMTYPE_TWAINDSM) && m_pTwain->Load(TWAIN_DSMTYPE_TWAINDSM))
    {
        m_bDsmLoaded = true;
    }
    // Holds until OnInitDialog has filled the fields. Meanwhile Validate reports nothing and
    // CleanText leaves the texts alone, since selecting a source already calls them.
    m_bInitializing = true;
    return RunModal();
}

namespace
{
QString QText(const std::u16string &a_str)
{
    return QString::fromUtf16(a_str.c_str(), (qsizetype)a_str.size());
}

std::u16string U16(const QString &a_qstr)
{
    return std::u16string((const char16_t *)a_qstr.utf16(), (size_t)a_qstr.size());
}

// The first entry is the dialog itself, which is recorded by its window size; Record also falls
// back to it for an unlisted control. The length has to agree with the loop that fills m_aLayout.
const int s_anLayoutIds[23] = {101, 300, 303, 304, 305, 306, 307, 308, 309, 310, 311, 312, 322, 324, 323, 316, 317, 318, 319, 320, 321, 1, 2};

// The texts set at every opening: control and string.
const struct
{
    int nId;
    uint32_t u32Text;
} s_acontroltext[] = {{300, 1301}, {303, 1307}, {304, 1320}, {307, 1321}, {308, 1324}, {309, 1330}, {311, 1331}, {312, 1350},
                      {313, 1351}, {315, 1352}, {322, 1360}, {323, 1370}, {316, 1380}, {317, 1381}, {319, 1382}, {321, 1390},
                      {2, 1701}};
} // namespace

// The dialog's window, made from template 101: its controls show what the
// dialog's choices hold, and every change goes back to them and through their
// checks.
class CBatchDlgWindow : public CDialog
{
public:
    explicit CBatchDlgWindow(CBatchDlg *a_pbatchdlg) : CDialog(101, nullptr), m_pbatchdlg(a_pbatchdlg) {}

    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        SetDialogFonts(this);
        SetLanguageWindowText(this, 1300, nullptr);
        for (const auto &controltext : s_acontroltext)
        {
            SetLanguageDlgItemText(this, controltext.nId, controltext.u32Text, nullptr);
        }
        SetLanguageDlgItemText(this, IDOK, m_pbatchdlg->m_bStartBatch ? 1391 : 1700, nullptr);
        // Set before the dialog's own OnInitDialog runs, which hands this window to the TWAIN
        // interface as the parent of the driver's windows.
        m_pbatchdlg->m_pwindow = this;
        // The rectangles are taken once, before anything has been moved. All later moves start
        // from them, so taking them after a move would add that move to each following one.
        if (!m_pbatchdlg->m_bLayoutCaptured)
        {
            for (int i = 0; i < 23; i++)
            {
                CBatchDlg::LayoutRecord &record = m_pbatchdlg->m_aLayout[i];
                record.m_nId = s_anLayoutIds[i];
                record.m_bSelf = i == 0;
                RECT rect = {0, 0, 0, 0};
                if (record.m_bSelf)
                {
                    // Left and top stay 0 for the dialog itself, so right and bottom are its width
                    // and height.
                    GetWindowSize(&rect.right, &rect.bottom);
                }
                else
                {
                    GetDlgItemRect(record.m_nId, &rect);
                }
                record.m_rc[0] = rect.left;
                record.m_rc[1] = rect.top;
                record.m_rc[2] = rect.right;
                record.m_rc[3] = rect.bottom;
            }
            m_pbatchdlg->m_bLayoutCaptured = true;
        }
        // Filling the dialog makes the controls send the same notifications as the operator's
        // changes; while the flag is set OnNotify ignores them.
        m_blSyncing = true;
        m_pbatchdlg->OnInitDialog();
        m_blSyncing = false;
        // The dialog can be closed while its source is being opened; there is then nothing left to
        // show.
        if (!IsRunning())
        {
            return TRUE;
        }
        Sync();
        // The destination's end is what tells folders apart.
        if (QLineEdit *p = Edit(314))
        {
            p->setCursorPosition((int)p->text().size());
        }
        if (QWidget *p = GetDlgItem(IDOK))
        {
            p->setFocus();
        }
        return FALSE;
    }
    void OnDestroy() override
    {
        // The driver's windows never keep a parent that is gone.
        if (m_pbatchdlg->m_pTwain)
        {
            // This covers each way the window can go, also one that passes through neither OK nor
            // Cancel.
            m_pbatchdlg->m_pTwain->SetParentWindow(nullptr);
        }
        m_pbatchdlg->m_pwindow = nullptr;
        CDialog::OnDestroy();
    }
    BOOL OnCommand(uint32_t a_u32Id) override
    {
        // While the scanner has not answered the dialog's request (a source
        // opening, its profiles, its release after the driver's window), the
        // dialog's loop runs for painting only: its buttons wait for the
        // answer. Its close (Escape, Cancel, the close box) is the main
        // window's: the request is given up and the program ends, since
        // nothing is saved by waiting.
        if (m_pbatchdlg->m_pTwain && m_pbatchdlg->m_pTwain->IsWaitingForAnswer())
        {
            if (a_u32Id == IDCANCEL && m_pbatchdlg->m_pTwain->CloseWhileWaitingForAnswer())
            {
                OSLOG(4, "batch dlg - closed while waiting for the scanner: the request is given up");
                return TRUE;
            }
            OSLOG(4, "batch dlg - waiting for the scanner: command %u refused", (unsigned)a_u32Id);
            return TRUE;
        }
        BatchDlgControls &controls = m_pbatchdlg->Controls();
        switch (a_u32Id)
        {
        case IDOK:
            // The checks read m_controls and not the widgets, so the latest state of the fields is
            // copied there first.
            TakeControls();
            m_pbatchdlg->OnBnClickedOk();
            break;
        case IDCANCEL:
            // The dialog has ended after this, so the return skips Sync.
            m_pbatchdlg->OnBnClickedCancel();
            return TRUE;
        case 303:
            m_pbatchdlg->OnBnClickedRetry();
            break;
        case 307:
            m_pbatchdlg->OnBnClickedSetup();
            break;
        case 311:
        case 315:
            TakeControls();
            m_pbatchdlg->OnBrowse(a_u32Id == 311);
            break;
        case 308:
            // The check boxes have no part in the checks of Validate, so copying the new state is
            // enough.
            controls.bSrcProgress = IsDlgButtonChecked(308) != 0;
            return TRUE;
        case 323:
            controls.bDestFmtComp = IsDlgButtonChecked(323) != 0;
            return TRUE;
        case 321:
            controls.bShowOnScan = IsDlgButtonChecked(321) != 0;
            return TRUE;
        default:
            return CDialog::OnCommand(a_u32Id);
        }
        // OK may have ended the dialog; it is drawn again only if it was refused and stays open.
        if (IsRunning())
        {
            Sync();
        }
        return TRUE;
    }
    BOOL OnNotify(int a_iId, uint32_t a_u32Code, const std::string &a_strArgument) override
    {
        // Without this, texts and selections set by Sync would come back as if the operator had
        // entered them and start another round of checks.
        if (m_blSyncing)
        {
            return TRUE;
        }
        BatchDlgControls &controls = m_pbatchdlg->Controls();
        if (a_u32Code == CBN_SELCHANGE)
        {
            switch (a_iId)
            {
            case 301:
                // The handler works from m_controls, so the new position is put there before the
                // call.
                controls.nSourceSel = GetCurSel(301);
                m_pbatchdlg->OnCbnSelchangeSource();
                break;
            case 324:
                controls.nFormatSel = GetCurSel(324);
                m_pbatchdlg->OnCbnSelchangeFormat();
                break;
            case 305:
                controls.nProfileSel = GetCurSel(305);
                m_pbatchdlg->OnCbnSelchangeProfile();
                break;
            default:
                return CDialog::OnNotify(a_iId, a_u32Code, a_strArgument);
            }
            Sync();
            return TRUE;
        }
        // Only the prefix and the starting value have characters to remove. Their text is cleaned
        // here before it is drawn, and the EN_CHANGE below then checks it; the two folder fields
        // go straight to EN_CHANGE.
        if (a_u32Code == EN_UPDATE && (a_iId == 318 || a_iId == 320))
        {
            Filter(a_iId);
            return TRUE;
        }
        if (a_u32Code == EN_CHANGE && (a_iId == 310 || a_iId == 314 || a_iId == 318 || a_iId == 320))
        {
            TakeControls();
            m_pbatchdlg->OnEnChange();
            Sync();
            return TRUE;
        }
        return CDialog::OnNotify(a_iId, a_u32Code, a_strArgument);
    }
    BOOL PreTranslateMessage(MSG *a_pmsg) override
    {
        // While the driver's settings window is open without call-backs, its
        // events reach the dialog through the TWAIN interface's filter.
        if (a_pmsg->message == WM_TIMER && m_pbatchdlg->m_pTwain)
        {
            // OnBnClickedSetup starts the timer that brings these messages. The interface gets the
            // first look at each, and one that it takes goes no further.
            TwainMessage twainmessage = {a_pmsg->message, a_pmsg->wParam, a_pmsg->lParam};
            int32_t i32Result = 0;
            if (m_pbatchdlg->m_pTwain->PreTranslateMessage(&twainmessage, &i32Result))
            {
                OSLOG(4, "PreTranslateMessage - TWAIN message");
                return TRUE;
            }
        }
        return CDialog::PreTranslateMessage(a_pmsg);
    }
    void OnTimer(UINT_PTR a_uIdEvent) override
    {
        // Timer 2 exists only to make PreTranslateMessage run at intervals, so its own event has
        // nothing left to do.
        if (a_uIdEvent != 2)
        {
            CDialog::OnTimer(a_uIdEvent);
        }
    }

    // Shows what the dialog's choices hold.
    void Sync()
    {
        // OnDriverUIClosed and OnBrowse also call this, and the dialog may have ended by then.
        if (!IsRunning())
        {
            return;
        }
        m_blSyncing = true;
        const BatchDlgControls &controls = m_pbatchdlg->Controls();
        FillList(301, controls.vecSources, controls.nSourceSel);
        FillList(324, controls.vecFormats, controls.nFormatSel);
        FillList(305, controls.vecProfiles, controls.nProfileSel);
        SetEdit(310, controls.strSrcFolder);
        SetEdit(314, controls.strDestFolder);
        SetEdit(318, controls.strPrefix);
        SetEdit(320, controls.strStartingValue);
        CheckDlgButton(308, controls.bSrcProgress);
        CheckDlgButton(323, controls.bDestFmtComp);
        CheckDlgButton(321, controls.bShowOnScan);
        char sz[512] = "";
        if (controls.nStatusText)
        {
            LoadLanguageString((uint32_t)controls.nStatusText, sz, sizeof(sz));
        }
        SetDlgItemText(302, sz);
        // An empty text hides the status line rather than leaving a blank control in the window.
        ShowDlgItem(302, sz[0] != 0);
        ShowDlgItem(303, controls.bRetryVisible);
        EnableDlgItem(303, controls.bRetryVisible);
        sz[0] = 0;
        if (controls.nProfileNote)
        {
            LoadLanguageString((uint32_t)controls.nProfileNote, sz, sizeof(sz));
        }
        SetDlgItemText(306, sz);
        const bool blFolder = m_pbatchdlg->m_nSourceRow == BATCHDLG_FOLDERROW;
        // The status text and the retry button share one line of the group, which is closed up
        // when neither is shown.
        LayoutSourceGroup(!blFolder, controls.nStatusText != 0 || controls.bRetryVisible);
        // Comes after the layout on purpose: LayoutSourceGroup enables all the scanner's controls,
        // while the profile list and the setup button have to stay off until the source is open.
        if (!blFolder)
        {
            EnableDlgItem(305, controls.bOpened);
            EnableDlgItem(307, controls.bOpened);
        }
        LayoutOutputGroup();
        EnableDlgItem(IDOK, controls.bOkEnabled);
        m_blSyncing = false;
    }

private:
    QLineEdit *Edit(int a_iId) const { return qobject_cast<QLineEdit *>(GetDlgItem(a_iId)); }

    const CBatchDlg::LayoutRecord &Record(int a_nId) const
    {
        for (const CBatchDlg::LayoutRecord &record : m_pbatchdlg->m_aLayout)
        {
            if (record.m_nId == a_nId)
            {
                return record;
            }
        }
        return m_pbatchdlg->m_aLayout[0];
    }
    int32_t Top(int a_nId) const { return Record(a_nId).m_rc[1]; }
    int32_t Bottom(int a_nId) const { return Record(a_nId).m_rc[3]; }
    // Both start from the recorded rectangle, so repeating them is harmless.
    void MoveUp(int a_nId, int32_t a_i32D)
    {
        const int32_t *prc = Record(a_nId).m_rc;
        MoveDlgItem(a_nId, {prc[0], prc[1] - a_i32D, prc[2], prc[3] - a_i32D});
    }
    void Shrink(int a_nId, int32_t a_i32D)
    {
        const CBatchDlg::LayoutRecord &record = Record(a_nId);
        const int32_t *prc = record.m_rc;
        // The dialog is no control of itself, so its size is set directly, and fixed, where a
        // control would be moved.
        if (record.m_bSelf)
        {
            GetWidget()->setFixedSize(prc[2] - prc[0], prc[3] - prc[1] - a_i32D);
            return;
        }
        MoveDlgItem(a_nId, {prc[0], prc[1], prc[2], prc[3] - a_i32D});
    }
    void ShowEnable(int a_nId, bool a_bOn)
    {
        ShowDlgItem(a_nId, a_bOn);
        EnableDlgItem(a_nId, a_bOn);
    }

    // The scanner's controls and the folder's share one group box, and one set is hidden. The
    // visible set moves up to the line of the status text, unless that line is in use. With
    // recorded tops of 20 for 303, 40 for 304 and 140 for 309, a scanner without a status moves up
    // by 20 and a folder by 120. The group box loses the same height.
    void LayoutSourceGroup(bool a_bScanner, bool a_bStatusShown)
    {
        const int32_t d1 = (!a_bScanner || a_bStatusShown) ? 0 : Top(304) - Top(303);
        for (int nId : {304, 305, 306, 307, 308})
        {
            MoveUp(nId, d1);
            ShowEnable(nId, a_bScanner);
        }
        const int32_t d2 = Top(309) - Top(303);
        for (int nId : {309, 310, 311})
        {
            MoveUp(nId, d2);
            ShowEnable(nId, !a_bScanner);
        }
        Shrink(300, a_bScanner ? d1 : d2);
    }

    // Closes the gaps that hidden output controls leave. Without any choice of format the group
    // goes and the rest of the dialog moves up with it. Otherwise only the inside of the outer
    // group 312 changes with the chosen format, while the buttons and the dialog's size stay as
    // they are.
    void LayoutOutputGroup()
    {
        CBatchDlg *p = m_pbatchdlg;
        if (!p->m_bAllowFormats)
        {
            RECT rect;
            // What the configuration allows does not change while the dialog lives, so this layout
            // is needed once. When 316 already stands at the recorded place of 322 it has been
            // done.
            if (GetDlgItemRect(316, &rect) && rect.top == Top(322))
            {
                return;
            }
            for (int nId : {322, 324, 323})
            {
                ShowEnable(nId, false);
            }
            // The height that the hidden format group took; the names, the buttons and the
            // dialog's lower edge all move by it.
            const int32_t d = Top(316) - Top(322);
            for (int nId : {316, 317, 318, 319, 320})
            {
                MoveUp(nId, d);
                ShowEnable(nId, true);
            }
            Shrink(312, d);
            for (int nId : {321, (int)IDOK, (int)IDCANCEL})
            {
                MoveUp(nId, d);
            }
            Shrink(101, d);
            return;
        }
        // Unprocessed output has no compression to choose, so its check box is hidden even where
        // the configuration allows it.
        const bool blCompressed = p->m_bAllowCompressed && p->m_nFormat != BATCHDLG_FORMAT_UNPROCESSED;
        int32_t d = 0;
        int32_t dc = 0;
        bool blList = true;
        if (p->m_bAllowAdobeRgb || p->m_bAllowBatchSave)
        {
            if (!blCompressed)
            {
                // Cuts the format group off at the top of the hidden check box.
                d = Bottom(322) - Top(323);
            }
        }
        else
        {
            blList = false;
            // Compression alone is allowed, so a list of one format would offer no choice. The
            // check box takes the list's place: with tops of 200 for 324 and 225 for 323, both the
            // box and the controls below move up by 25.
            dc = d = Top(323) - Top(324);
        }
        ShowEnable(322, true);
        ShowEnable(324, blList);
        ShowEnable(323, blCompressed);
        Shrink(322, d);
        MoveUp(323, dc);
        // Unprocessed files take neither prefix nor starting value, so the whole names group
        // disappears for them.
        const bool blNames = p->m_nFormat != BATCHDLG_FORMAT_UNPROCESSED;
        for (int nId : {316, 317, 318, 319, 320})
        {
            ShowEnable(nId, blNames);
            MoveUp(nId, d);
        }
        if (!blNames)
        {
            // Adds the height from the end of the format group to the end of the names group, the
            // gap between them included.
            d += Bottom(316) - Bottom(322);
        }
        Shrink(312, d);
    }

    // Fills the list anew only when its entries differ from those wanted, as Sync runs at each
    // keystroke and would otherwise rebuild all three lists each time. The selection is set in
    // either case.
    void FillList(int a_iId, const std::vector<BatchDlgListEntry> &a_vecEntries, int a_nSel)
    {
        bool blSame = GetItemCount(a_iId) == (int)a_vecEntries.size();
        for (size_t i = 0; blSame && i < a_vecEntries.size(); i++)
        {
            blSame = GetItemString(a_iId, (int)i) == QText(a_vecEntries[i].strText).toStdString();
        }
        if (!blSame)
        {
            ResetItems(a_iId);
            for (const BatchDlgListEntry &entry : a_vecEntries)
            {
                AddItemString(a_iId, QText(entry.strText).toUtf8().constData());
            }
        }
        SetCurSel(a_iId, a_nSel);
    }
    void SetEdit(int a_iId, const std::u16string &a_str)
    {
        QLineEdit *p = Edit(a_iId);
        // Setting a text moves the cursor to its end. Leaving an equal text alone lets the
        // operator type in the middle of a field although Sync runs after each change.
        if (p && U16(p->text()) != a_str)
        {
            p->setText(QText(a_str));
        }
    }
    // Copies the text fields and check boxes into m_controls. The three lists are left out,
    // because OnNotify copies their positions as they change.
    void TakeControls()
    {
        BatchDlgControls &controls = m_pbatchdlg->Controls();
        controls.strSrcFolder = U16(Edit(310)->text());
        controls.strDestFolder = U16(Edit(314)->text());
        controls.strPrefix = U16(Edit(318)->text());
        controls.strStartingValue = U16(Edit(320)->text());
        controls.bSrcProgress = IsDlgButtonChecked(308) != 0;
        controls.bDestFmtComp = IsDlgButtonChecked(323) != 0;
        controls.bShowOnScan = IsDlgButtonChecked(321) != 0;
    }
    // The text changed and is not shown yet: forbidden characters go, and the
    // selection stays where it was.
    void Filter(int a_iId)
    {
        QLineEdit *p = Edit(a_iId);
        BatchDlgControls &controls = m_pbatchdlg->Controls();
        // Read before the text is replaced, which loses the selection. Without a selection both
        // ends are the cursor's position.
        const int iStart = p->hasSelectedText() ? p->selectionStart() : p->cursorPosition();
        const int iEnd = p->hasSelectedText() ? p->selectionEnd() : p->cursorPosition();
        // Refers to the very field of m_controls that the cleaning below rewrites, so the
        // comparison after it sees the cleaned text.
        std::u16string &str = a_iId == 318 ? controls.strPrefix : controls.strStartingValue;
        str = U16(p->text());
        if (a_iId == 318)
        {
            // The result is not needed here: the text is cleaned in place, and the EN_CHANGE that
            // follows has Validate judge it.
            m_pbatchdlg->CleanPrefix(0, 64);
        }
        else
        {
            m_pbatchdlg->CleanStartingValue(1, m_pbatchdlg->m_lCounterDigits);
        }
        if (U16(p->text()) != str)
        {
            m_blSyncing = true;
            p->setText(QText(str));
            m_blSyncing = false;
            const int iLength = (int)p->text().size();
            // The cleaned text can be shorter, so both ends are limited to its length. With the
            // cursor after "12a", at 3, the text becomes "12" and the cursor stands at 2.
            p->setSelection(std::min(iStart, iLength), std::min(iEnd, iLength) - std::min(iStart, iLength));
            if (iStart == iEnd)
            {
                p->setCursorPosition(std::min(iStart, iLength));
            }
        }
    }

    CBatchDlg *m_pbatchdlg;
    bool m_blSyncing = false;
};

bool CBatchDlg::RunModal()
{
    m_bModalResult = false;
    m_bPressedAtOnce = false;
    // No window is made for an unattended run, nor for a batch start when the operator has
    // switched off showing the dialog on scan.
    if (!(g_bUnattended || (m_bStartBatch && !m_bShowOnScan)))
    {
        CBatchDlgWindow batchdlgwindow(this);
        batchdlgwindow.SetRightToLeft(m_bRightToLeft);
        const INT_PTR iResult = batchdlgwindow.DoModal();
        m_pwindow = nullptr;
        // The value -1 means that the window did not run, and the path without a window below
        // takes over.
        if (iResult != -1)
        {
            return iResult == IDOK;
        }
    }
    // Pressed at once, or without a running window layer: the choices are
    // filled and checked as the window would; without a window the dialog
    // ends without OK and its choices stay for the calls of its checks.
    OnInitDialog();
    // OnBnClickedOk leaves its result in m_bModalResult through EndDialog. When OK was not pressed
    // at once the answer is false, however good the choices are.
    return m_bPressedAtOnce && m_bModalResult;
}

void CBatchDlg::CancelForClose()
{
    OSLOG(4, "batch dlg - the main window goes");
    // Ends the dialog directly, without the return to the remembered profile that
    // OnBnClickedCancel makes.
    EndDialog(false);
}

void CBatchDlg::EndDialog(bool a_bOk)
{
    // Kept here as well as given to the window, since a run without a window has only this member
    // to return its result.
    m_bModalResult = a_bOk;
    if (m_pwindow)
    {
        m_pwindow->EndDialog(a_bOk ? IDOK : IDCANCEL);
    }
}

// Fills m_controls from the remembered choices, then either presses OK or checks what is there.
// The parent window is set before FillSources, because selecting a source may open it and its
// driver needs the parent. The refusal data of an earlier showing is cleared first, so that
// OnBnClickedOk takes back only a code recorded in this one.
void CBatchDlg::OnInitDialog()
{
    OSLOG(4, ">>> CBatchDlg::OnInitDialog()");
    m_i32RefusedCode = 0;
    m_strReportBefore.clear();
    // The driver's windows and messages belong to the dialog's window.
    if (m_pTwain)
    {
        m_pTwain->SetParentWindow(m_pwindow);
    }
    FillSources();
    m_controls.strSrcFolder = m_strSrcFolder;
    m_controls.bSrcProgress = m_bSrcProgress;
    m_controls.strDestFolder = m_strDestFolder;
    FillFormats();
    // A remembered compression does not come through when the configuration no longer allows it.
    m_controls.bDestFmtComp = m_bAllowCompressed && m_bDestFmtComp;
    m_controls.strPrefix = m_strDestPrefix;
    char sz[32];
    SStrPrintf(sz, sizeof(sz), "%d", m_lStartingValue);
    m_controls.strStartingValue = Utf16(sz);
    m_controls.bShowOnScan = m_bShowOnScan;
    // From here on the fields are complete, so the checks may report and clean them.
    m_bInitializing = false;
    if (g_bUnattended || (m_bStartBatch && !m_bShowOnScan))
    {
        m_bPressedAtOnce = true;
        OnBnClickedOk();
    }
    else
    {
        // On opening, an unusable remembered prefix or starting value is reported at once. Source
        // and destination problems only decide the state of OK until it is pressed.
        Validate(true, false, false);
    }
    OSLOG(4, ">>> CBatchDlg::OnInitDialog done...");
}

// Offers the sources that the TWAIN manager lists and that also have a row in m_aSourceRows, in
// the manager's order, and then the folder source when allowed. Sources without a row are passed
// over. The row chosen before is selected again by its name, or else the first entry, and
// OnSourceChange then opens it.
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
        // The list of the manager has no count; the first null or empty name ends it.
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
                    // The manager's index can change from one start to the next, so it is noted
                    // anew here. It is what SelectSource opens later.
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
    // The position in the list is not the row: the entry's nValue is. With only the second scanner
    // and the folder offered, position 0 stands for row 1.
    if (m_controls.nSourceSel >= 0 && m_controls.nSourceSel < (int)m_controls.vecSources.size())
    {
        m_nSourceRow = m_controls.vecSources[m_controls.nSourceSel].nValue;
    }
    else if (!m_controls.vecSources.empty())
    {
        // A position outside the list falls back to the first entry, and an empty list leaves no
        // row at all.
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
    // A source that is not open goes through the whole opening again, the presence check included.
    SelectSource(false);
}

// Brings the open TWAIN source into line with the chosen row. An open source that no longer fits
// is closed first, or any when forced; a scanner row then gets its profiles folder, the presence
// check, its hidden profiles and the opening itself, in that order. Afterwards the configuration
// package is looked up and the profiles are listed. The folder row and no row at all need none of
// this and give true; false means that the scanner is absent or did not open.
bool CBatchDlg::SelectSource(bool a_bForce)
{
    const bool blOpen = (m_nOpenSource >= 0 && m_nOpenSource != BATCHDLG_FOLDERINDEX) || a_bForce;
    // With source 1 open, choosing a row whose index is 0 closes it. Choosing the same row again
    // keeps it open, unless the caller forces a fresh start.
    if (blOpen && (m_nSourceRow < 0 || m_aSourceRows[m_nSourceRow].m_nSourceIndex != m_nOpenSource || a_bForce))
    {
        if (m_pTwain)
        {
            // The profiles were loaded from the open source, so they are given up before it is
            // closed.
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
        // Has to be set before the source is opened, as the driver takes its profiles folder from
        // it. WriteHiddenProfile reads the same variable.
        OsCfgSetEnv("VPL_PROFILESDIR", m_szPath);
        if (row.m_bCheckDevice)
        {
            char szLibrary[512];
            OsFilePathCopy(szLibrary, sizeof(szLibrary), g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY) : "");
            OsFilePathAppend(szLibrary, sizeof(szLibrary), row.m_szModelDirectory);
            OsFilePathAppend(szLibrary, sizeof(szLibrary), "lib");
            OsFilePathAppend(szLibrary, sizeof(szLibrary), "device.so");
            const bool blConnected = s_pfnPresence(szLibrary);
            // An absent scanner is no obstacle when simulation is on, either through the model's
            // own settings file or through AllowSimulation.
            if (!blConnected && !IsSimulationConfigured(row.m_szModelDirectory) && !IdentityIsOne("AllowSimulation"))
            {
                UpdateSourceStatus(false);
                return false;
            }
        }
        // The files have to be in place before the opening; a source already open is closed and
        // opened again when new ones are written.
        CreateHiddenProfiles();
        bool blSimulation = false;
        if (!m_pTwain || c < 0 || !m_pTwain->Open(c, m_pwindow, GetProductTitle(false), !IdentityIsOne("AllowSimulation"), &blSimulation))
        {
            UpdateSourceStatus(false);
            return false;
        }
        // Set only after a successful opening, so that after a failure the next attempt does not
        // take the source for an open one.
        m_nOpenSource = c;
    }
    if (m_nOpenSource != -1 && m_pTwain)
    {
        const std::u16string strSerial = Utf16(m_pTwain->GetSerialNumber());
        char szPackage[512];
        GetPackagePath(szPackage, sizeof(szPackage), strSerial.c_str());
        // Looked for by the serial number of the connected scanner, so two scanners of one model
        // need a package each. A missing package leaves the source open; the status line says so,
        // and Validate refuses only the start of a batch.
        m_bPackageFound = OsFileExists(szPackage);
        if (!m_bPackageFound)
        {
            OSLOG(1, "No package for: %s", m_pTwain->GetSerialNumber());
        }
    }
    UpdateSourceStatus(true);
    FillProfiles(false);
    return true;
}

// Tells whether the model's const.ini switches simulation on, in the user's path first and then in
// the legacy one. A file that is missing or cannot be read counts as not saying so, and the next
// path is tried. Without CheckSimulation set to "1" no file is read.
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
        // Both searches cover the whole text, so a line that is commented out anywhere in the file
        // makes the answer no.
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
    m_controls.bOpened = a_bOpened;
    if (m_nSourceRow == BATCHDLG_FOLDERROW)
    {
        m_controls.nStatusText = 0;
        m_controls.bRetryVisible = false;
    }
    else
    {
        // Retry is offered only with the manager loaded, because pressing it does not load the
        // manager.
        m_controls.bRetryVisible = !a_bOpened && m_bDsmLoaded;
        if (!a_bOpened)
        {
            // The status says that the scanner was not opened (1305), that there is no TWAIN
            // manager (1304) or, for an open source, that its package is missing (1306).
            m_controls.nStatusText = m_bDsmLoaded ? 1305 : 1304;
        }
        else
        {
            m_controls.nStatusText = m_bPackageFound ? 0 : 1306;
        }
    }
    Validate(false, false, false);
}

// Builds the list from what the configuration allows, the first format being offered in any case.
// A remembered format that is not in the list gives way to the first entry.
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

// Only m_nFormat follows the list. The remembered m_nDestFmt keeps its value until StoreChoices,
// which finds a change by comparing the two.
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

namespace
{
// A plain function, as the TWAIN interface calls it with a bare pointer. The pointer is the dialog
// given in OnBnClickedSetup, which therefore has to outlive the driver's window.
void DriverClosed(bool a_blSaved, void *a_pvArg)
{
    ((CBatchDlg *)a_pvArg)->OnDriverUIClosed(a_blSaved);
}

// A value between tags: the document stays well-formed whatever it holds.
std::string XmlEscaped(const char *a_sz)
{
    std::string str;
    for (const char *p = a_sz; *p; p++)
    {
        switch (*p)
        {
        case '&': str += "&amp;"; break;
        case '<': str += "&lt;"; break;
        case '>': str += "&gt;"; break;
        case '"': str += "&quot;"; break;
        case '\'': str += "&apos;"; break;
        default: str += *p; break;
        }
    }
    return str;
}

// A CDATA section's end inside the value splits it into two sections.
std::string CdataEscaped(const char *a_sz)
{
    std::string str = a_sz;
    // The replacement is 15 characters long and the search goes on after it, so that it is not
    // split again. "a]]>b" becomes "a]]]]><![CDATA[>b", which an XML reader joins to "a]]>b"
    // again.
    for (size_t i = str.find("]]>"); i != std::string::npos; i = str.find("]]>", i + 15))
    {
        str.replace(i, 3, "]]]]><![CDATA[>");
    }
    return str;
}

// The hidden profile document's buffer, its terminator included.
const size_t s_sizetHiddenProfile = 388;
} // namespace

// Loads the profiles of the open source into the list and selects one of them. The profile with
// the remembered English name comes first, then the driver's own selection, then the first entry;
// a_bPreferDriver passes over the remembered name. Each entry keeps the driver's index in nValue,
// because sorting changes the positions.
void CBatchDlg::FillProfiles(bool a_bPreferDriver)
{
    UiBeginWaitCursor();
    m_controls.vecProfiles.clear();
    m_controls.nProfileSel = -1;
    if (m_pTwain)
    {
        // Given up first, so that the loading below also finds profiles added or changed in the
        // driver's window.
        m_pTwain->UnloadProfiles();
    }
    if (m_pTwain && m_pTwain->LoadProfiles())
    {
        int nMatch = -1;
        int nDriver = -1;
        for (int32_t i = 0;; i++)
        {
            char szName[256];
            if (!m_pTwain->GetProfileName(i, szName, sizeof(szName)))
            {
                break;
            }
            m_controls.vecProfiles.push_back({Utf16(szName), (int)i});
            const char *szEnglish = m_pTwain->GetProfileEnglishName(i);
            // The English name is compared because the shown name may be translated. The first
            // match stays.
            if (nMatch < 0 && !m_strProfileEnglish.empty() && szEnglish && Utf16(szEnglish) == m_strProfileEnglish)
            {
                nMatch = (int)i;
            }
            if (m_pTwain->IsProfileSelected(i))
            {
                nDriver = (int)i;
            }
        }
        // After the driver's window was closed with OK, the selection made there counts and not
        // the remembered name.
        if (a_bPreferDriver || nMatch < 0)
        {
            nMatch = nDriver;
        }
        // The list keeps its entries in alphabetical order; the profile is
        // found again by its index, never by a text two profiles may share.
        std::stable_sort(m_controls.vecProfiles.begin(), m_controls.vecProfiles.end(), [](const BatchDlgListEntry &a_a, const BatchDlgListEntry &a_b) {
            return QText(a_a.strText).compare(QText(a_b.strText), Qt::CaseInsensitive) < 0;
        });
        for (size_t i = 0; i < m_controls.vecProfiles.size(); i++)
        {
            if (m_controls.vecProfiles[i].nValue == nMatch)
            {
                m_controls.nProfileSel = (int)i;
            }
        }
        if (m_controls.nProfileSel < 0 && !m_controls.vecProfiles.empty())
        {
            m_controls.nProfileSel = 0;
        }
    }
    UiEndWaitCursor();
    // Also called for an empty list, so that the note and the remembered name no longer speak of
    // the former source.
    OnProfileChange();
}

void CBatchDlg::OnCbnSelchangeProfile()
{
    OnProfileChange();
}

// Carries the list's selection into the driver and notes the profile's English name, which
// StoreChoices remembers later. When the driver refuses the profile, the selection is taken away,
// and Validate then keeps OK disabled.
void CBatchDlg::OnProfileChange()
{
    // From here p is the driver's index and not the position in the list: after sorting, position
    // 2 may well hold profile 0.
    int p = m_controls.nProfileSel >= 0 && m_controls.nProfileSel < (int)m_controls.vecProfiles.size() ? m_controls.vecProfiles[m_controls.nProfileSel].nValue : -1;
    int nNote = 0;
    // A profile that is already selected in the driver is not selected again.
    if (p >= 0 && m_pTwain && p != m_pTwain->GetSelectedProfile() && !m_pTwain->SelectProfile(p))
    {
        OSLOG(1, "Unable to set profile: %d", p);
        m_controls.nProfileSel = -1;
        p = -1;
        nNote = 1323;
    }
    if (p < 0 || !m_pTwain)
    {
        m_strProfileEnglish.clear();
        if (m_controls.vecProfiles.empty())
        {
            nNote = 1323;
        }
    }
    else
    {
        const char *szEnglish = m_pTwain->GetProfileEnglishName(p);
        m_strProfileEnglish = Utf16(szEnglish ? szEnglish : "");
        // The note tells the operator that the selected profile has been changed; it is no
        // obstacle to OK.
        if (m_pTwain->IsProfileChanged(p))
        {
            nNote = 1322;
        }
    }
    m_controls.nProfileNote = nNote;
    Validate(false, false, false);
}

void CBatchDlg::OnBnClickedCancel()
{
    OSLOG(4, "batch dlg - cancel");
    // Picking a profile in the list selects it in the driver at once, so Cancel has to select the
    // remembered one again. Nothing is to be done when none is remembered or it is still the
    // selected one.
    if (!m_strSrcProfile.empty() && m_strSrcProfile != m_strProfileEnglish)
    {
        // The profile list is shown for every row but the folder's.
        if (m_nSourceRow != BATCHDLG_FOLDERROW && m_pTwain)
        {
            OSLOG(4, "revert profile back to: %s", Utf8(m_strSrcProfile).c_str());
            // By the exact English name: a display name may be translated or
            // begin like another's.
            for (size_t i = 0; i < m_controls.vecProfiles.size(); i++)
            {
                const char *szEnglish = m_pTwain->GetProfileEnglishName(m_controls.vecProfiles[i].nValue);
                if (szEnglish && Utf16(szEnglish) == m_strSrcProfile)
                {
                    m_controls.nProfileSel = (int)i;
                    // Goes through the same function as a choice in the list, which selects the
                    // profile in the driver.
                    OnProfileChange();
                    break;
                }
            }
        }
        else
        {
            OSLOG(4, "driver no longer selected, so we will not revert the profile back to: %s", Utf8(m_strSrcProfile).c_str());
        }
    }
    if (m_pTwain)
    {
        m_pTwain->SetParentWindow(nullptr);
    }
    EndDialog(false);
}

void CBatchDlg::OnBnClickedSetup()
{
    OSLOG(4, "batch dlg - show driver ui");
    // True means that files were added after the source was opened, so it is closed and opened
    // again before its window is shown.
    if (CreateHiddenProfiles())
    {
        SelectSource(true);
    }
    if (!m_pTwain || !m_pTwain->ShowDriverUI(false, DriverClosed, this))
    {
        OSLOG(1, "batch dlg - unable to show driver ui");
        return;
    }
    // A driver that cannot call back reports through messages. A timer of 100 ms brings them to
    // the window's PreTranslateMessage until OnDriverUIClosed stops it.
    if (!m_pTwain->IsCallbackCapable())
    {
        OSLOG(4, "batch dlg - we have to do PreTranslate");
        if (m_pwindow)
        {
            m_pwindow->SetTimer(2, 100);
        }
    }
}

// Called through DriverClosed when the driver's settings window is gone. The profiles are read
// again, as they may have been added, changed or deleted there; after OK the driver's selection is
// taken, otherwise the profile that was selected before.
bool CBatchDlg::OnDriverUIClosed(bool a_bClosedWithOk)
{
    OSLOG(4, "batch dlg - UI closed");
    if (m_pwindow)
    {
        m_pwindow->KillTimer(2);
    }
    // A hidden profile that is no longer in the folder is written again, and the source opened
    // anew to notice it.
    if (CreateHiddenProfiles())
    {
        SelectSource(true);
    }
    FillProfiles(a_bClosedWithOk);
    if (m_pwindow)
    {
        // This call comes from the driver and not from one of the window's handlers, so nobody
        // else would draw the new state. The cast holds because only CBatchDlgWindow enters itself
        // in m_pwindow.
        static_cast<CBatchDlgWindow *>(m_pwindow)->Sync();
    }
    return true;
}

// Writes a hiding entry for "Default" and for each profile shipped in the model's lib/profiles
// folder. True means that at least one file is new, which the callers take as the sign to reopen
// the source. Existing files are left alone, so a second call in a row normally gives false.
bool CBatchDlg::CreateHiddenProfiles()
{
    if (m_nSourceRow < 0 || m_nSourceRow == BATCHDLG_FOLDERROW)
    {
        return false;
    }
    const char *szFamily = m_aSourceRows[m_nSourceRow].m_szModelDirectory;
    bool blWritten = WriteHiddenProfile("Default", szFamily, "20060526175022900");
    char szPattern[512];
    OsFilePathCopy(szPattern, sizeof(szPattern), g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY) : "");
    OsFilePathAppend(szPattern, sizeof(szPattern), szFamily);
    OsFilePathAppend(szPattern, sizeof(szPattern), "lib");
    OsFilePathAppend(szPattern, sizeof(szPattern), "profiles");
    OsFilePathAppend(szPattern, sizeof(szPattern), "*.profile");
    OsFileInfo osfileinfo;
    if (OsFileFindFirst(szPattern, &osfileinfo) == OS_STS_SUCCESS)
    {
        do
        {
            if (!strcmp(osfileinfo.szName, ".") || !strcmp(osfileinfo.szName, ".."))
            {
                continue;
            }
            // The file name without its ending serves as both id and profile id: "office.profile"
            // gives "office".
            std::string strBase = osfileinfo.szName;
            strBase.resize(strBase.find(".profile"));
            if (WriteHiddenProfile(strBase.c_str(), szFamily, strBase.c_str()))
            {
                blWritten = true;
            }
        } while (OsFileFindNext(&osfileinfo) == OS_STS_SUCCESS);
        OsFileFindClose(&osfileinfo);
    }
    return blWritten;
}

// Writes one small profile document that marks the profile named by a_szProfileId as hidden and
// read-only. False covers a file that is already there as well as a failure, so it does not by
// itself mean that the profile is not hidden.
bool CBatchDlg::WriteHiddenProfile(const char *a_szId, const char *a_szFamily, const char *a_szProfileId)
{
    // Read anew at each call, because the file name is appended to m_szPath below. SelectSource
    // must have set the variable before.
    if (OsCfgGetEnv("VPL_PROFILESDIR", "", sizeof(m_szPath), m_szPath, true) != OS_STS_SUCCESS || !m_szPath[0])
    {
        OSLOG(1, "VPL_PROFILESDIR not set yet");
        return false;
    }
    if (!OsFileExists(m_szPath) && OsFileCreateDirectory(m_szPath) != OS_STS_SUCCESS)
    {
        OSLOG(1, "Unable to create profile directory: %s", m_szPath);
        return false;
    }
    // The profile id names the file: a plain name only.
    if (!a_szProfileId[0] || strchr(a_szProfileId, '/') || !strcmp(a_szProfileId, ".") || !strcmp(a_szProfileId, ".."))
    {
        OSLOG(1, "unable to hide profile: %s", a_szProfileId);
        return false;
    }
    OsFilePathAppend(m_szPath, sizeof(m_szPath), (std::string(a_szProfileId) + ".profile").c_str());
    // A file of this name is never overwritten, whoever wrote it.
    if (OsFileExists(m_szPath))
    {
        return false;
    }
    const std::string strDocument = std::string("<profile>\r\n\t<header>\r\n\t\t<id><![CDATA[") + CdataEscaped(a_szId) +
                                    "]]></id>\r\n\t\t<driverversion>01000000</driverversion> \r\n\t\t<family>" + XmlEscaped(a_szFamily) +
                                    "</family>\r\n\t\t<group>profilenormalsave</group>\r\n\t\t<readonly>true</readonly>\r\n\t\t<hidden>true</hidden>\r\n"
                                    "\t\t<profileid>" +
                                    XmlEscaped(a_szProfileId) + "</profileid>\r\n\t</header>\r\n</profile>\r\n";
    // The limit counts the terminator, so a document may have up to 387 characters. A longer one
    // is refused whole, as a cut one would not be well-formed.
    if (strDocument.size() + 1 > s_sizetHiddenProfile)
    {
        OSLOG(1, "unable to hide profile, the values do not fit: %s", m_szPath);
        return false;
    }
    if (OsFileWriteFile(m_szPath, strDocument.data(), false, true, 0, strDocument.size(), false) != OS_STS_SUCCESS)
    {
        OSLOG(1, "unable to hide profile: %s", m_szPath);
        return false;
    }
    return true;
}

void CBatchDlg::OnBrowse(bool a_bSource)
{
    // A reference into m_controls: the chosen folder takes effect there, while the remembered one
    // changes only with OK.
    std::u16string &str = a_bSource ? m_controls.strSrcFolder : m_controls.strDestFolder;
    char szTitle[512];
    LoadLanguageString(a_bSource ? 1332 : 1353, szTitle, sizeof(szTitle));
    UiPickerRequest request;
    request.blFolder = true;
    request.blSave = false;
    request.strTitle = szTitle;
    request.strInitial = Utf8(str.substr(0, 512));
    const std::string strChosen = UiPickFile(m_pwindow, request);
    // Nothing was chosen, so the field keeps its text.
    if (strChosen.empty())
    {
        return;
    }
    str = Utf16(strChosen.c_str());
    if (m_pwindow)
    {
        CBatchDlgWindow *pwindow = static_cast<CBatchDlgWindow *>(m_pwindow);
        pwindow->Sync();
        if (QLineEdit *p = qobject_cast<QLineEdit *>(m_pwindow->GetDlgItem(a_bSource ? 310 : 314)))
        {
            p->setCursorPosition((int)p->text().size());
        }
    }
    // Comes after the drawing; the state of OK that it sets is shown by the Sync which OnCommand
    // makes after this handler.
    Validate(false, false, false);
}

void CBatchDlg::OnEnChange()
{
    // While the operator types there are no messages and nothing is stored; only the state of OK
    // follows the text.
    Validate(false, false, false);
}

// Checks the choices with all messages and ends the dialog when they hold. A refusal leaves the
// window open for the operator to mend, whereas an unattended run ends without OK, as nobody is
// there to do so.
bool CBatchDlg::OnBnClickedOk()
{
    OSLOG(4, "batch dlg - OK/Start");
    // An unattended run does not store its choices, so the operator's remembered ones survive it.
    const bool blValid = Validate(true, true, !g_bUnattended);
    if (blValid)
    {
        // A refusal of this showing that recorded the run's code was mended
        // before any batch: the run does not end with it, nor say it.
        if (m_i32RefusedCode != 0 && GetExitCode() == m_i32RefusedCode)
        {
            OSLOG(4, "batch dlg - the settings refused (%d) were mended", (int)m_i32RefusedCode);
            // Forced, because SetExitCode ignores a plain 0. The comparison above makes sure that
            // the code is still this dialog's own; a different one stays.
            SetExitCode(0, true);
            SetExitReport(m_strReportBefore.c_str());
        }
        m_i32RefusedCode = 0;
        m_strReportBefore.clear();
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

// Checks m_controls from the source to the starting value, and goes on after a fault so that one
// message can name several. a_bSourceMessages covers the source and the destination,
// a_bNameMessages the prefix and the starting value; without them a fault only affects the result.
// a_bStore saves the choices when all is well. The state of OK is set at each call, also for a
// silent one.
bool CBatchDlg::Validate(bool a_bNameMessages, bool a_bSourceMessages, bool a_bStore)
{
    bool blResult = true;
    // The message's lines, most specific first.
    std::vector<std::string> vecStrings;
    // The closing sentence of the message: 1404 when it stands alone, 1405 after other lines, and
    // 0 when each fault found has a line that speaks for itself.
    int nSummary = 0;
    const bool blReportSource = !m_bInitializing && a_bSourceMessages;
    const bool blReportName = !m_bInitializing && a_bNameMessages;
    // Noted before the checks, to tell further down whether this call was the one that recorded
    // the run's code.
    const bool blCodeFree = GetExitCode() == 0;
    auto Report = [](int32_t a_i32Code, const char *a_szLog, const std::string &a_strWords = std::string()) {
        // The first code recorded stays: with a missing source folder and an invalid prefix the
        // run's code is 54 and not 56, though both are logged.
        ReportProblem(a_szLog, a_strWords.c_str());
        SetExitCode(a_i32Code, false);
    };
    // A folder that cannot be used whole is refused with its reason when OK
    // is pressed, OK staying enabled for it so that pressing it says why: one
    // the remembered choices cannot hold (the dialog's own, not an unattended
    // run's, which are not remembered), or one the names of its files would
    // not fit in.
    bool blTooLong = false;

    // The source checks form one chain, so at most one of them is reported. The destination, the
    // prefix and the starting value follow on their own.
    if (m_nSourceRow < 0)
    {
        blResult = false;
        if (blReportSource)
        {
            if (m_controls.vecSources.empty() && !m_bDsmLoaded)
            {
                // An empty list without a manager has its own code and text, since the operator
                // can choose nothing until one is installed.
                Report(50, "no TWAIN DSM");
                vecStrings.push_back(LanguageText(1403));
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
                vecStrings.push_back(LanguageText(1400));
                nSummary = 0;
            }
        }
        else if (!g_bUnattended && m_controls.strSrcFolder.size() > REGISTRY_TEXTMAX)
        {
            blTooLong = true;
            if (blReportSource)
            {
                Report(54, "source folder too long to be remembered");
                vecStrings.push_back(LanguageText(1409));
                nSummary = 0;
            }
        }
        else if (strFolder.size() > CBatchProcess::GetSourceFolderMax())
        {
            // The batch reads each image's report by the folder's name with
            // the image's after it: a folder those names do not fit after is
            // refused here, not at the batch's start as one it cannot read.
            blTooLong = true;
            if (blReportSource)
            {
                const std::string strWords = LimitWords(1410, 1411, CBatchProcess::GetSourceFolderMax());
                Report(54, "source folder too long for the names of its files", strWords);
                vecStrings.push_back(strWords);
                nSummary = 0;
            }
        }
    }
    else if (m_controls.bRetryVisible || m_controls.nProfileSel < 0)
    {
        // The retry button stands for a source that did not open, and a missing selection for one
        // without a usable profile.
        blResult = false;
        if (blReportSource)
        {
            Report(52, "no scanner found or no profiles");
            nSummary = 1404;
        }
    }
    else if (m_bStartBatch && !m_bPackageFound)
    {
        // Only the start of a batch needs the package. A dialog opened for its settings alone
        // accepts a scanner without one.
        blResult = false;
        if (blReportSource)
        {
            Report(53, "no configuration package for the scanner");
            nSummary = 1404;
        }
    }

    if (Utf8(m_controls.strDestFolder.substr(0, 512)).empty())
    {
        // Unlike a folder that is too long, an empty one also disables OK.
        blResult = false;
        if (blReportSource)
        {
            Report(55, "no destination folder provided");
            nSummary = vecStrings.empty() ? 1404 : 1405;
        }
    }
    else if (!g_bUnattended && m_controls.strDestFolder.size() > REGISTRY_TEXTMAX)
    {
        blTooLong = true;
        if (blReportSource)
        {
            Report(55, "destination folder too long to be remembered");
            vecStrings.push_back(LanguageText(1408));
            if (nSummary)
            {
                nSummary = 1405;
            }
        }
    }
    else if (!QueueDestinationFits(Utf8(m_controls.strDestFolder).c_str(),
                                   m_nFormat == BATCHDLG_FORMAT_UNPROCESSED ? "" : Utf8(m_controls.strPrefix).c_str()))
    {
        // A folder whose saved files' names would not fit is refused here,
        // so that every folder accepted is written to whole.
        blTooLong = true;
        if (blReportSource)
        {
            // The prefix counts as much as the folder: the box says the two
            // together, or the folder alone when the output has no prefix.
            const std::string strWords =
                m_nFormat == BATCHDLG_FORMAT_UNPROCESSED ? LimitWords(1407, 1411, QueueDestinationMax()) : LimitWords(1407, 1412, QueueDestinationMax());
            Report(55, "destination folder too long", strWords);
            vecStrings.push_back(strWords);
            if (nSummary)
            {
                nSummary = 1405;
            }
        }
    }
    // An empty prefix is allowed, and up to 64 characters. A prefix that had to be cleaned fails
    // this once and passes at the next check, because the field then holds the cleaned text.
    if (!CleanPrefix(0, 64))
    {
        blResult = false;
        if (blReportName)
        {
            Report(56, "invalid prefix");
            vecStrings.push_back(LanguageText(1401));
            if (nSummary)
            {
                nSummary = 1405;
            }
        }
    }
    // At least one digit is needed and at most as many as the counter has, so that the first
    // number fits in the file names.
    if (!CleanStartingValue(1, m_lCounterDigits))
    {
        blResult = false;
        if (blReportName)
        {
            Report(57, "invalid starting value");
            if (vecStrings.size() < 10)
            {
                vecStrings.push_back(LanguageText(1402));
            }
            if (nSummary)
            {
                nSummary = 1405;
            }
        }
    }

    // Taken before the folders' length joins the result, which is what keeps OK enabled for a
    // folder that is too long.
    const bool blOkEnabled = blResult;
    blResult = blResult && !blTooLong;
    // The choices are stored together or not at all: one fault anywhere leaves the remembered ones
    // untouched.
    if (blResult && a_bStore)
    {
        StoreChoices();
    }
    // A silent check leaves both empty and shows nothing, even when it fails.
    if (!blResult && (!vecStrings.empty() || nSummary))
    {
        std::string strText;
        for (size_t i = 0; i < vecStrings.size(); i++)
        {
            if (i)
            {
                strText += "\n";
            }
            strText += vecStrings[i];
        }
        if (nSummary)
        {
            if (!strText.empty())
            {
                strText += "\n";
            }
            strText += LanguageText(nSummary);
        }
        // The run's report says why its code was recorded: standard error
        // has it at the program's end beside the code, as for a batch that
        // ended early.
        if (blCodeFree && GetExitCode() != 0 && !g_bUnattended)
        {
            // Reached only by the first refusal. A second one finds the code already set, so
            // m_strReportBefore keeps the report from before them both and not this dialog's own
            // text.
            char szText[2048];
            LoadLanguageString(1406, szText, sizeof(szText));
            char szReport[4096];
            FormatLanguageText(szReport, sizeof(szReport), szText, strText.c_str());
            // What the report said before, for a refusal the operator then mends.
            m_i32RefusedCode = GetExitCode();
            m_strReportBefore = GetExitReport();
            SetExitReport(szReport);
        }
        ShowLanguageMessageArg(m_pwindow, 1406, strText.c_str(), MB_ICONERROR);
    }
    m_controls.bOkEnabled = blOkEnabled;
    return blResult;
}

// Carries the accepted choices into the members, which GetBatchSettings reads, and into the
// registry. A value that has not changed is not written again, and each member is updated with its
// registry value so that the two stay alike.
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
    // The same fixed word that the constructor looks for, so the folder source is found again in
    // another language.
    const std::u16string strSource =
        m_nSourceRow == BATCHDLG_FOLDERROW ? std::u16string(u"savebatch") : (m_nSourceRow >= 0 ? m_aSourceRows[m_nSourceRow].m_strName : std::u16string());
    StoreString("Source", &m_strSource, strSource);
    StoreString("SrcProfile", &m_strSrcProfile, m_strProfileEnglish);
    StoreString("SrcFolder", &m_strSrcFolder, m_controls.strSrcFolder);
    StoreBool("SrcProgress", &m_bSrcProgress, m_controls.bSrcProgress);
    StoreString("DestFolder", &m_strDestFolder, m_controls.strDestFolder);
    StoreString("DestPrefix", &m_strDestPrefix, m_controls.strPrefix);
    // Compared with the format chosen in the list, which may differ from the remembered one
    // because that is no longer offered.
    if (m_nDestFmt != m_nFormat)
    {
        WriteRegistryInt("DestFmt", m_nFormat);
        m_nDestFmt = m_nFormat;
    }
    StoreBool("DestFmtComp", &m_bDestFmtComp, m_controls.bDestFmtComp);
    StoreBool("ShowOnScan", &m_bShowOnScan, m_controls.bShowOnScan);
    // Kept in the member only and not in the registry. CleanText has left nothing but digits, and
    // with the usual nine the largest value, 999999999, fits into 32 bits.
    m_lStartingValue = (int32_t)strtol(Utf8(m_controls.strStartingValue).c_str(), nullptr, 10);
}

// Removes the characters that are not allowed and those beyond a_nMost. True means that nothing
// had to go and that a_nLeast is reached, so a cleaned text gives false once: with digits only,
// "12a4" becomes "124" and fails, and the next call accepts "124".
bool CBatchDlg::CleanText(std::u16string *a_pstr, int a_nLeast, int a_nMost, bool a_bDigits)
{
    std::u16string strClean;
    for (char16_t wc : *a_pstr)
    {
        // A starting value takes the digits 0 to 9 alone; a prefix takes anything but the nine
        // characters listed, which would be trouble in file names.
        const bool blAllowed = a_bDigits ? (wc >= u'0' && wc <= u'9') : std::u16string(u"\\/:*?\"<>|").find(wc) == std::u16string::npos;
        // The limit counts the characters kept and not those read, so removed ones use up no room.
        if (blAllowed && (int)strClean.size() < a_nMost)
        {
            strClean += wc;
        }
    }
    if (strClean == *a_pstr)
    {
        return (int)strClean.size() >= a_nLeast;
    }
    // While the dialog is being filled the text is judged but not changed, so the remembered one
    // is still there for the first real check to report.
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

// Translates the choices into the settings of a batch. The source row and the format are those
// selected in the lists; the other values are the members set by StoreChoices or ApplyCommandLine,
// so edits that were not accepted do not get in.
void CBatchDlg::GetBatchSettings(CBatchSettings *a_pbatchsettings)
{
    if (m_nSourceRow == BATCHDLG_FOLDERROW)
    {
        a_pbatchsettings->m_bScannerSource = 0;
        a_pbatchsettings->m_szModelDirectory[0] = 0;
        CopyField(a_pbatchsettings->m_szSourceFolder, sizeof(a_pbatchsettings->m_szSourceFolder), m_strSrcFolder);
        // The scanning window belongs to a scanner source, so the folder source switches it off
        // whatever is remembered.
        a_pbatchsettings->m_bShowScanningWindow = 0;
    }
    else
    {
        a_pbatchsettings->m_bScannerSource = 1;
        a_pbatchsettings->m_szModelDirectory[0] = 0;
        // Without any row the batch still counts as a scanner's, but with an empty model
        // directory.
        if (m_nSourceRow >= 0)
        {
            SStrCpy(a_pbatchsettings->m_szModelDirectory, sizeof(a_pbatchsettings->m_szModelDirectory), m_aSourceRows[m_nSourceRow].m_szModelDirectory);
        }
        a_pbatchsettings->m_szSourceFolder[0] = 0;
        a_pbatchsettings->m_bShowScanningWindow = m_bSrcProgress ? 1 : 0;
    }
    CopyField(a_pbatchsettings->m_szDestinationFolder, sizeof(a_pbatchsettings->m_szDestinationFolder), m_strDestFolder);
    // Unprocessed output ignores the prefix, the compression and the starting value of the dialog.
    // Fixed values are filled in, so that nothing left over from another format reaches the batch.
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
