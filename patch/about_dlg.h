// CAboutDlg: the patch's version box (dialog 100), opened from the patch
// dialog's system menu.
#pragma once

#include "patch/cdialog.h"

class CAboutDlg : public CDialog
{
public:
    CAboutDlg();

protected:
    BOOL OnInitDialog() override;
};
