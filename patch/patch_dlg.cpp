// The patch dialog.
#include "patch/patch_dlg.h"

#include "patch/about_dlg.h"
#include "patch/cwin_app.h"
#include "patch/install_folder.h"
#include "patch/patch_apply.h"
#include "patch/patch_settings.h"
#include "patch/resource.h"

// Shows the patch dialog and, on OK, applies the archive held as a resource in the program's own
// file. OnOK drives the work in a fixed order: it reads the install folder, opens the patch data,
// applies the archive and records the new version, then reports the outcome in one message box.
// The program file, its image and the archive are members because each is opened on the one before
// it, and they stay open until the destructor.
CPatchDlg::CPatchDlg(HWND hParent) : CDialog(IDD_PATCH_DIALOG, hParent)
{
    m_hIcon = ::LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDR_MAINFRAME));
}

CPatchDlg::~CPatchDlg()
{
    // Closed in the reverse order of opening: the archive was opened on the image, and the image
    // on the file.
    m_archive.Close();
    m_imageProgram.ClosePEImage();
    m_fileProgram.Close();
}

BOOL CPatchDlg::OnInitDialog()
{
    CDialog::OnInitDialog();

    if (HMENU hMenu = GetSystemMenu(FALSE)) {
        ::AppendMenuW(hMenu, MF_SEPARATOR, 0, nullptr);
        ::AppendMenuW(hMenu, MF_STRING, PatchSettings::kAboutCommand, PatchSettings::kAboutMenuText);
    }
    SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

    SetWindowText(PatchSettings::kGameTitle);
    SetDlgItemText(IDC_PATCH_GROUP, PatchSettings::kGroupText);
    std::wstring text = GetDlgItemText(IDC_PATCH_TEXT);
    Replace(text, L"%APP%", PatchSettings::kGameTitle);
    SetDlgItemText(IDC_PATCH_TEXT, text.c_str());
    return TRUE;
}

bool CPatchDlg::OnSysCommand(UINT nId, LPARAM)
{
    // Windows uses the low four bits of a system command itself, so they are masked off before the
    // compare: 0x0012 would count as 0x0010.
    if ((nId & 0xFFF0) != PatchSettings::kAboutCommand)
        return false;
    CAboutDlg about;
    about.DoModal();
    return true;
}

bool CPatchDlg::OnPaint()
{
    // Only the minimized window draws its icon here; false leaves any other painting to the
    // caller.
    if (!IsIconic())
        return false;
    PAINTSTRUCT paint;
    HDC hDC = ::BeginPaint(m_hWnd, &paint);
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(hDC), 0);
    const int cxIcon = ::GetSystemMetrics(SM_CXICON);
    const int cyIcon = ::GetSystemMetrics(SM_CYICON);
    RECT rect;
    ::GetClientRect(m_hWnd, &rect);
    // The added 1 rounds an odd margin up: a client width of 37 and an icon of 32 give (37 - 32 +
    // 1) / 2 = 3.
    const int x = (rect.right - rect.left - cxIcon + 1) / 2;
    const int y = (rect.bottom - rect.top - cyIcon + 1) / 2;
    ::DrawIcon(hDC, x, y, m_hIcon);
    ::EndPaint(m_hWnd, &paint);
    return true;
}

HICON CPatchDlg::OnQueryDragIcon()
{
    return m_hIcon;
}

void CPatchDlg::OnOK()
{
    const NString folder = ReadInstallFolder();
    if (folder.IsEmpty()) {
        // The dialog stays open: the user may install the game and retry.
        AfxMessageBox(PatchSettings::kNotInstalledText, MB_OK | MB_ICONERROR);
        return;
    }
    // Must be set before ApplyFolder, which takes it as the folder that no written path may leave.
    m_strInstallFolder = folder;

    const wchar_t *pszText;
    UINT nIcon = MB_ICONERROR;
    // Each step runs only when the one before it succeeded, so the version value changes only
    // after the whole archive was applied.
    if (OpenPatchData() != NSL_RESULT_SUCCESS) {
        pszText = PatchSettings::kNoPatchDataText;
    } else if (ApplyFolder(folder) != NSL_RESULT_SUCCESS ||
               SetDisplayVersion(PatchSettings::kPatchVersion) != NSL_RESULT_SUCCESS) {
        pszText = PatchSettings::kApplyErrorText;
    } else {
        pszText = PatchSettings::kAppliedText;
        nIcon = MB_ICONINFORMATION;
    }
    AfxMessageBox(pszText, MB_OK | nIcon);
    // Reached after failures too; only a missing install folder keeps the dialog open.
    EndDialog(IDOK);
}

NSLResult CPatchDlg::OpenPatchData()
{
    char szPath[1025] = {0};
    const DWORD n = ::GetModuleFileNameA(nullptr, szPath, 1024);
    // A result of 1024 means that the path filled the buffer and was cut off, so it is refused
    // like a failure.
    if (n == 0 || n >= 1024)
        return NSL_RESULT_FAILED;
    if (m_fileProgram.Open(szPath, NSLFileObject::modeRead | NSLFileObject::shareRead) !=
        NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    // This call and OpenResource report success with null, unlike the NSL_RESULT_SUCCESS calls
    // around them.
    if (m_imageProgram.OpenPEImageFile(&m_fileProgram) != nullptr)
        return NSL_RESULT_FAILED;
    if (m_imageProgram.OpenResource(PatchSettings::kArchiveResourceType,
                                    PatchSettings::kArchiveResourceName, 0) != nullptr)
        return NSL_RESULT_FAILED;
    if (m_archive.Open(&m_imageProgram, nullptr) != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    return NSL_RESULT_SUCCESS;
}

NSLResult CPatchDlg::ApplyFolder(NString folder)
{
    // Without a noted install folder, the folder being patched serves as its own boundary.
    const NString &root = m_strInstallFolder.IsEmpty() ? folder : m_strInstallFolder;
    return ApplyArchiveFolder(m_archive, folder, root);
}

NSLResult CPatchDlg::SetDisplayVersion(const char *pszVersion)
{
    return WriteDisplayVersion(pszVersion);
}
