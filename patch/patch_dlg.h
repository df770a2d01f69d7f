// CPatchDlg: the patch dialog (dialog 102).  Its start button finds the
// installed game, opens the patch archive carried in the program's own
// executable and applies it to the game folder.
//
// The program file, the image view that reads the archive resource out of
// it and the archive itself stay open from the first attempt until the
// dialog is destroyed.
#pragma once

#include "base/exe_image_file_object.h"
#include "base/ngen_string.h"
#include "base/system/nsl_file_object.h"
#include "codec/qorda_archive.h"
#include "patch/cdialog.h"

class CPatchDlg : public CDialog
{
public:
    CPatchDlg(HWND hParent = nullptr);
    virtual ~CPatchDlg();

    // Opens the program's own file, its resource "IDR_ARCHIVE" of the named
    // type "RT_RCDATA" and the archive in it; 0 on success, 1 when any step
    // fails.
    NSLResult OpenPatchData();
    // Applies the archive's current directory to the folder (ending with
    // "\"); 0 on success, 1 at the first failure.
    NSLResult ApplyFolder(NString folder);
    // Writes "DisplayVersion" under the game's uninstall key; 1 when it
    // cannot be written.
    NSLResult SetDisplayVersion(const char *pszVersion);

    HICON GetIcon() const { return m_hIcon; }

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;
    bool OnSysCommand(UINT nId, LPARAM lParam) override;
    bool OnPaint() override;
    HICON OnQueryDragIcon() override;

    NRawFile m_fileProgram;
    EXEImageFileObject m_imageProgram;
    QordaArchive m_archive;
    HICON m_hIcon;
    // The install folder of the attempt, which every file written must lie
    // inside.
    NString m_strInstallFolder;
};
