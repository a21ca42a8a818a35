// The scanner list (dialog 102): the installed configuration packages by
// serial number, the connected scanner marked, and the installation of a
// package file chosen by the operator into the packages folder.
#pragma once

#include <string>

#include "ui_dialog.h"

class QTreeWidget;

class CScannerDlg : public CDialog
{
public:
    // The connected scanner's serial number (may be empty).
    CScannerDlg(const char *a_szSerial, bool a_bRightToLeft, CDialog *a_pParent);
    BOOL OnInitDialog() override;
    BOOL OnCommand(uint32_t a_u32Id) override;
    void OnBnClickedInstall();
    void FillList();

private:
    int AddRow(const char *a_szSerial, bool a_bInstalled);
    QTreeWidget *List() const;

    std::string m_strSerial;
    bool m_bRightToLeft;
};
