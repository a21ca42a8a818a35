// The About box (dialog 103): product title and version, the brand's rights
// notice, a link to the maker's web page and the button to the licences; and
// the licences box (dialog 104) with the licence texts of the libraries the
// program links, as their Debian packages ship them.
#pragma once

#include <string>

#include "ui_dialog.h"

class CAboutDlg : public CDialog
{
public:
    explicit CAboutDlg(bool a_blRightToLeft);
    BOOL OnInitDialog() override;
    BOOL OnCommand(uint32_t a_u32Id) override;
    BOOL OnNotify(int a_iId, uint32_t a_u32Code, const std::string &a_strArgument) override;

    // The link's markup for an address: empty or not https gives "<a></a>".
    static std::string LinkMarkup(const char *a_szUrl);

private:
    bool m_bRightToLeft;
};

class CAttributionsDlg : public CDialog
{
public:
    explicit CAttributionsDlg(bool a_blRightToLeft);
    BOOL OnInitDialog() override;

    // The licence text: one part per linked library, lines ended by CR LF.
    // The folder holds the Debian packages' documentation (tests move it).
    static std::string LicenceText(const char *a_szDocFolder = "/usr/share/doc");

private:
    bool m_bRightToLeft;
};
