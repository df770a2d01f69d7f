// The patch's version box.
#include "patch/about_dlg.h"

#include "patch/patch_settings.h"
#include "patch/resource.h"

// Fills a dialog made from the IDD_ABOUTBOX template with its caption, version and rights texts
// once the window and its controls exist.
CAboutDlg::CAboutDlg() : CDialog(IDD_ABOUTBOX)
{
}

BOOL CAboutDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetWindowText(PatchSettings::kAboutCaption);
    SetDlgItemText(IDC_ABOUT_VERSION, PatchSettings::kAboutVersionText);
    SetDlgItemText(IDC_ABOUT_RIGHTS, PatchSettings::kAboutRightsText);
    return TRUE;
}
