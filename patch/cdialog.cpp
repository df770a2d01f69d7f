// The modal dialog of the dialog-application layer.
#include "patch/cdialog.h"

#include "patch/cwin_app.h"

#include <vector>

// Ties a C++ object to a modal dialog window while DoModal runs. The object's address travels as
// the creation parameter to DialogProc, which stores it in the window's DWLP_USER slot on
// WM_INITDIALOG and sets m_hWnd; later messages fetch it from there and pass through HandleMessage
// to the virtual handlers. Before WM_INITDIALOG and after WM_NCDESTROY m_hWnd is null, and the
// window helpers then do nothing or give an empty text, null, false or 0. The object must live
// until DoModal returns.
CDialog::CDialog(UINT nTemplateId, HWND hParent)
    : m_hWnd(nullptr), m_nTemplateId(nTemplateId), m_hParent(hParent)
{
}

CDialog::~CDialog()
{
}

INT_PTR CDialog::DoModal()
{
    return ::DialogBoxParamW(AfxGetResourceHandle(), MAKEINTRESOURCEW(m_nTemplateId), m_hParent,
                             &CDialog::DialogProc, reinterpret_cast<LPARAM>(this));
}

// The system just marks the dialog as ending here, so the calling handler still runs to its end
// before DoModal returns nResult.
void CDialog::EndDialog(int nResult)
{
    if (m_hWnd != nullptr)
        ::EndDialog(m_hWnd, nResult);
}

void CDialog::SetWindowText(const wchar_t *pszText)
{
    if (m_hWnd != nullptr)
        ::SetWindowTextW(m_hWnd, pszText);
}

namespace {

// The text of a window, whatever its length.
std::wstring WindowTextOf(HWND hWnd)
{
    if (hWnd == nullptr)
        return std::wstring();
    const int nLength = ::GetWindowTextLengthW(hWnd);
    if (nLength <= 0)
        return std::wstring();
    // One element more than the length holds the terminating null: a caption of 5 characters needs
    // 6.
    std::vector<wchar_t> buffer(static_cast<size_t>(nLength) + 1);
    const int nCopied = ::GetWindowTextW(hWnd, buffer.data(), nLength + 1);
    // The reported length may exceed the real one, so the count actually copied decides the
    // string's size.
    return std::wstring(buffer.data(), nCopied > 0 ? static_cast<size_t>(nCopied) : 0);
}

} // namespace

std::wstring CDialog::GetWindowText() const
{
    return WindowTextOf(m_hWnd);
}

void CDialog::SetDlgItemText(int nId, const wchar_t *pszText)
{
    if (m_hWnd != nullptr)
        ::SetDlgItemTextW(m_hWnd, nId, pszText);
}

std::wstring CDialog::GetDlgItemText(int nId) const
{
    return WindowTextOf(GetDlgItem(nId));
}

HWND CDialog::GetDlgItem(int nId) const
{
    return m_hWnd != nullptr ? ::GetDlgItem(m_hWnd, nId) : nullptr;
}

HMENU CDialog::GetSystemMenu(BOOL bRevert) const
{
    return m_hWnd != nullptr ? ::GetSystemMenu(m_hWnd, bRevert) : nullptr;
}

bool CDialog::IsIconic() const
{
    return m_hWnd != nullptr && ::IsIconic(m_hWnd) != FALSE;
}

LRESULT CDialog::SendMessage(UINT nMessage, WPARAM wParam, LPARAM lParam) const
{
    return m_hWnd != nullptr ? ::SendMessageW(m_hWnd, nMessage, wParam, lParam) : 0;
}

void CDialog::Replace(std::wstring &text, const wchar_t *pszOld, const wchar_t *pszNew)
{
    const std::wstring oldText(pszOld != nullptr ? pszOld : L"");
    const std::wstring newText(pszNew != nullptr ? pszNew : L"");
    // An empty pattern matches at every position, and the loop below would not end.
    if (oldText.empty())
        return;
    size_t at = 0;
    while ((at = text.find(oldText, at)) != std::wstring::npos) {
        text.replace(at, oldText.size(), newText);
        // Going on behind the inserted text keeps it from being searched again: replacing "a" by
        // "aa" in "ba" gives "baa" and continues at 3, instead of growing the text forever.
        at += newText.size();
    }
}

BOOL CDialog::OnInitDialog()
{
    return TRUE;
}

void CDialog::OnOK()
{
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

bool CDialog::OnSysCommand(UINT, LPARAM)
{
    return false;
}

bool CDialog::OnPaint()
{
    return false;
}

HICON CDialog::OnQueryDragIcon()
{
    return nullptr;
}

bool CDialog::OnCommand(UINT, UINT)
{
    return false;
}

INT_PTR CALLBACK CDialog::DialogProc(HWND hWnd, UINT nMessage, WPARAM wParam, LPARAM lParam)
{
    // No exception may leave through the system's frames.
    try {
        CDialog *pDialog;
        if (nMessage == WM_INITDIALOG) {
            pDialog = reinterpret_cast<CDialog *>(lParam);
            ::SetWindowLongPtrW(hWnd, DWLP_USER, reinterpret_cast<LONG_PTR>(pDialog));
            if (pDialog != nullptr)
                pDialog->m_hWnd = hWnd;
        } else {
            pDialog = reinterpret_cast<CDialog *>(::GetWindowLongPtrW(hWnd, DWLP_USER));
        }
        // Some messages, such as WM_SETFONT, come before WM_INITDIALOG, while the slot is still
        // zero; FALSE leaves them to the default handling.
        if (pDialog == nullptr)
            return FALSE;
        const INT_PTR result = pDialog->HandleMessage(nMessage, wParam, lParam);
        // This is the last message a window gets, so the link is cut after the handler has run and
        // the helpers stop using a dead handle.
        if (nMessage == WM_NCDESTROY) {
            pDialog->m_hWnd = nullptr;
            ::SetWindowLongPtrW(hWnd, DWLP_USER, 0);
        }
        return result;
    } catch (...) {
        return FALSE;
    }
}

INT_PTR CDialog::HandleMessage(UINT nMessage, WPARAM wParam, LPARAM lParam)
{
    switch (nMessage) {
    case WM_INITDIALOG:
        return OnInitDialog();
    case WM_COMMAND: {
        const UINT nId = LOWORD(wParam);
        const UINT nCode = HIWORD(wParam);
        // A control must report BN_CLICKED, while a menu or accelerator command has lParam 0 and
        // counts whatever its code: an accelerator sends code 1.
        if (nId == IDOK && (nCode == BN_CLICKED || lParam == 0)) {
            OnOK();
            return TRUE;
        }
        if (nId == IDCANCEL && (nCode == BN_CLICKED || lParam == 0)) {
            OnCancel();
            return TRUE;
        }
        if (nId == ID_HELP) {
            if (CWinApp *pApp = AfxGetApp())
                pApp->OnHelp();
            return TRUE;
        }
        return OnCommand(nId, nCode) ? TRUE : FALSE;
    }
    case WM_SYSCOMMAND:
        // The system uses the low four bits of wParam itself, so a handler must mask the id with
        // 0xFFF0 before comparing it with an SC_ value.
        return OnSysCommand(static_cast<UINT>(wParam), lParam) ? TRUE : FALSE;
    case WM_PAINT:
        return OnPaint() ? TRUE : FALSE;
    case WM_QUERYDRAGICON:
        // This message's answer is the dialog procedure's own result.
        return reinterpret_cast<INT_PTR>(OnQueryDragIcon());
    default:
        return FALSE;
    }
}
