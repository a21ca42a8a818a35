/*
 * Fills the About box and the licences box each time they open. The About box takes its texts from
 * the language strings and the configuration store, and goes on with empty values when there is no
 * store. Its link is built as markup by LinkMarkup, and a click comes back through OnNotify, which
 * hands its argument on to be opened. The button opens the licences box modally, and that box
 * reads the installed licence files from disk at that moment.
 */
#include "aboutdlg.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "appdata.h"
#include "langmsg.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "vellumres.h"

namespace
{
const char *const c_szVersion = "2.17";

// The libraries the program links and the Debian packages that ship their
// licences.
struct LinkedLibrary
{
    const char *szName;
    const char *szPackage;
};
// The second field is also the name of the folder that LicenceText looks in, so it must match the
// installed package exactly; otherwise the entry shows the "not installed" note in place of its
// licence.
const LinkedLibrary s_alinkedlibrary[] = {
    {"libjpeg-turbo (TurboJPEG): decoding JPEG images for the thumbnails", "libturbojpeg0"},
    {"Qt 6 Core", "libqt6core6"},
    {"Qt 6 GUI", "libqt6gui6"},
    {"Qt 6 Widgets", "libqt6widgets6"},
    {"OpenSSL 3", "libssl3"},
    {"zlib", "zlib1g"},
    {"libpng", "libpng16-16"},
    {"FreeType", "libfreetype6"},
    {"HarfBuzz", "libharfbuzz0b"},
    {"ICU", "libicu72"},
};

// Puts a CR before each LF that has none, looking back in the input rather than in the result, so
// mixed line ends come out alike: "a\nb\r\nc" becomes "a\r\nb\r\nc".
std::string Crlf(const std::string &a_str)
{
    std::string str;
    str.reserve(a_str.size() + a_str.size() / 32);
    for (size_t i = 0; i < a_str.size(); i++)
    {
        if (a_str[i] == '\n' && (i == 0 || a_str[i - 1] != '\r'))
        {
            str += '\r';
        }
        str += a_str[i];
    }
    return str;
}
} // namespace

CAboutDlg::CAboutDlg(bool a_blRightToLeft) : CDialog(103, nullptr), m_bRightToLeft(a_blRightToLeft)
{
    SetRightToLeft(a_blRightToLeft);
}

std::string CAboutDlg::LinkMarkup(const char *a_szUrl)
{
    // The address goes unescaped into both the attribute and the text, so one that holds a quote,
    // an angle bracket, an ampersand or white space is refused whole. The comparison is
    // case-sensitive: a scheme in capitals is refused too.
    if (!a_szUrl || strncmp(a_szUrl, "https://", 8) != 0 || strpbrk(a_szUrl, "\"<>& \t\r\n"))
    {
        return "<a></a>";
    }
    return std::string("<a href=\"") + a_szUrl + "\">" + a_szUrl + "</a>";
}

BOOL CAboutDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetLanguageWindowText(this, 1600, GetProductTitle(false));
    SetLanguageDlgItemText(this, IDOK, 1700, "");
    char szVersion[256];
    char szLine[512];
    LoadLanguageString(1602, szVersion, sizeof(szVersion));
    FormatLanguageText(szLine, sizeof(szLine), szVersion, c_szVersion);
    SetDlgItemText(501, (std::string(GetProductTitle(false)) + "\r\n" + szLine).c_str());
    // The brand's rights notice; the box showed nothing here before.
    char szCopyright[512] = {};
    if (g_poscfg && g_poscfg->GetCopyright(szCopyright, sizeof(szCopyright)))
    {
        SetDlgItemText(500, szCopyright);
    }
    // Without a configuration store the empty string passes through LinkMarkup and leaves an empty
    // link.
    const char *szUrl = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGTAG_URLCOMPANY) : "";
    SetDlgItemText(502, LinkMarkup(szUrl).c_str());
    SetLanguageDlgItemText(this, 503, 1603, "");
    UiImage uiimageIcon;
    if (LoadVellumPicture("ICON150", &uiimageIcon, nullptr))
    {
        SetIcon(uiimageIcon);
    }
    return TRUE;
}

BOOL CAboutDlg::OnCommand(uint32_t a_u32Id)
{
    if (a_u32Id == 503)
    {
        CAttributionsDlg dlg(m_bRightToLeft);
        dlg.DoModal();
        return TRUE;
    }
    return CDialog::OnCommand(a_u32Id);
}

BOOL CAboutDlg::OnNotify(int a_iId, uint32_t a_u32Code, const std::string &a_strArgument)
{
    if (a_iId == 502 && a_u32Code == NM_CLICK)
    {
        OSLOG(4, "launch web link: %s", a_strArgument.c_str());
        if (!UiOpenUrl(a_strArgument.c_str()))
        {
            OSLOG(1, "web link refused or not opened: %s", a_strArgument.c_str());
        }
        // The click counts as handled even when the address was not opened; that outcome is only
        // logged.
        return TRUE;
    }
    return CDialog::OnNotify(a_iId, a_u32Code, a_strArgument);
}

CAttributionsDlg::CAttributionsDlg(bool a_blRightToLeft) : CDialog(104, nullptr), m_bRightToLeft(a_blRightToLeft)
{
    SetRightToLeft(a_blRightToLeft);
}

std::string CAttributionsDlg::LicenceText(const char *a_szDocFolder)
{
    std::string str = "This software is based in part on the work of the Independent JPEG Group.\n\n";
    for (const LinkedLibrary &linkedlibrary : s_alinkedlibrary)
    {
        const std::string strPath = std::string(a_szDocFolder) + "/" + linkedlibrary.szPackage + "/copyright";
        std::ifstream ifstream(strPath, std::ios::binary);
        str += "==== ";
        str += linkedlibrary.szName;
        str += " (Debian package ";
        str += linkedlibrary.szPackage;
        str += ") ====\n\n";
        if (!ifstream)
        {
            // A missing file does not end the text: its part keeps the heading, names the path
            // that was tried, and the loop goes on.
            str += "(the licence file " + strPath + " is not installed)\n\n";
            continue;
        }
        // Made anew for each library: inserting an empty file sets the stream's fail state, which
        // would otherwise swallow the texts that follow.
        std::ostringstream ostringstream;
        ostringstream << ifstream.rdbuf();
        str += ostringstream.str();
        str += "\n\n";
    }
    return Crlf(str);
}

BOOL CAttributionsDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetLanguageWindowText(this, 1650, "");
    SetLanguageDlgItemText(this, IDOK, 1700, "");
    SetDlgItemText(550, LicenceText().c_str());
    return FALSE;
}
