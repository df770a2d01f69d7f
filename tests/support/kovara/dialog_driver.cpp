/*
 * Finds dialogs by looking through the top-level windows every 20 ms, then works them by window
 * handle. The dialog waits all end in WaitForDialogOf, and the handle it returns goes to the text,
 * press and rectangle helpers. Presses and closes are posted, so they return before the dialog has
 * acted, and WaitGone shows when it has closed. DriverThread runs such a sequence beside the
 * thread that shows the dialog.
 */
#include "tests/support/kovara/dialog_driver.h"

#include <commctrl.h>

namespace KovaraTest {

namespace {

struct FindContext
{
    DWORD nProcessId;
    const std::function<bool(HWND)> *pTest;
    HWND hFound;
};

BOOL CALLBACK FindDialog(HWND hWnd, LPARAM lParam)
{
    FindContext &context = *reinterpret_cast<FindContext *>(lParam);
    DWORD nProcessId = 0;
    ::GetWindowThreadProcessId(hWnd, &nProcessId);
    if (nProcessId != context.nProcessId)
        return TRUE;
    wchar_t szClass[32] = {0};
    ::GetClassNameW(hWnd, szClass, 32);
    if (std::wstring(szClass) != L"#32770")
        return TRUE;
    // An empty function must not be called, since that would throw; it counts as a match.
    if (*context.pTest && !(*context.pTest)(hWnd))
        return TRUE;
    context.hFound = hWnd;
    // Stopping early makes EnumWindows return FALSE, so the caller goes by hFound and not by that
    // result.
    return FALSE;
}

} // namespace

HWND WaitForDialog(const std::function<bool(HWND)> &test, DWORD nTimeout)
{
    return WaitForDialogOf(::GetCurrentProcessId(), nullptr, test, nTimeout);
}

HWND WaitForDialogOf(DWORD nProcessId, HANDLE hProcess, const std::function<bool(HWND)> &test, DWORD nTimeout)
{
    // The unsigned difference survives the tick count's wrap: from 0xFFFFFFF0 to 0x10 gives 32 ms.
    const DWORD nStart = ::GetTickCount();
    // Looks at least once, even with a time-out of 0.
    do
    {
        FindContext context = {nProcessId, &test, nullptr};
        ::EnumWindows(&FindDialog, reinterpret_cast<LPARAM>(&context));
        if (context.hFound != nullptr)
            return context.hFound;
        // A zero wait only polls; any result but WAIT_TIMEOUT, a failed wait included, gives up.
        if (hProcess != nullptr && ::WaitForSingleObject(hProcess, 0) != WAIT_TIMEOUT)
            return nullptr;
        ::Sleep(20);
    } while (::GetTickCount() - nStart < nTimeout);
    return nullptr;
}

HWND WaitForMessageBoxOf(DWORD nProcessId, HANDLE hProcess, DWORD nTimeout)
{
    return WaitForDialogOf(
        nProcessId, hProcess,
        [](HWND hWnd) { return ::IsWindowVisible(hWnd) && ::GetDlgItem(hWnd, kMessageBoxTextId) != nullptr; },
        nTimeout);
}

HWND WaitForDialogWithItem(int nId, DWORD nTimeout)
{
    return WaitForDialog([nId](HWND hWnd) { return ::GetDlgItem(hWnd, nId) != nullptr; }, nTimeout);
}

std::wstring WindowText(HWND hWnd)
{
    const int n = ::GetWindowTextLengthW(hWnd);
    // One character more than the length, for the terminator that GetWindowTextW writes; the
    // resize below cuts it off again.
    std::wstring text(static_cast<size_t>(n > 0 ? n : 0) + 1, L'\0');
    const int nRead = ::GetWindowTextW(hWnd, text.data(), static_cast<int>(text.size()));
    text.resize(nRead > 0 ? static_cast<size_t>(nRead) : 0);
    return text;
}

std::wstring ItemText(HWND hDialog, int nId)
{
    HWND hItem = ::GetDlgItem(hDialog, nId);
    return hItem != nullptr ? WindowText(hItem) : std::wstring();
}

void TypeText(HWND hDialog, int nId, const std::wstring &text)
{
    ::SetDlgItemTextW(hDialog, nId, text.c_str());
}

void Press(HWND hDialog, int nId)
{
    ::PostMessageW(hDialog, WM_COMMAND, MAKEWPARAM(nId, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(hDialog, nId)));
}

void CloseByTitleBar(HWND hDialog)
{
    ::PostMessageW(hDialog, WM_SYSCOMMAND, SC_CLOSE, 0);
}

bool WaitGone(HWND hWnd, DWORD nTimeout)
{
    const DWORD nStart = ::GetTickCount();
    while (::IsWindow(hWnd))
    {
        if (::GetTickCount() - nStart >= nTimeout)
            return false;
        ::Sleep(20);
    }
    return true;
}

std::wstring PathKey(std::wstring path)
{
    for (wchar_t &c : path)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    // "C:\Games\" gives "c:\games", and a bare "C:\" gives "c:".
    while (!path.empty() && (path.back() == L'\\' || path.back() == L'/'))
        path.pop_back();
    return path;
}

RECT ItemRect(HWND hDialog, int nId)
{
    RECT rect = {};
    HWND hItem = ::GetDlgItem(hDialog, nId);
    if (hItem == nullptr || !::GetWindowRect(hItem, &rect))
        return RECT{};
    ::MapWindowPoints(nullptr, hDialog, reinterpret_cast<POINT *>(&rect), 2);
    return rect;
}

int FileNameFieldOf(HWND hDialog)
{
    for (int nId : {0x47C, 0x480})
        if (::GetDlgItem(hDialog, nId) != nullptr)
            return nId;
    return 0;
}

std::wstring SelectedTreeItem(HWND hDialog)
{
    HWND hTree = ::FindWindowExW(hDialog, nullptr, L"SysTreeView32", nullptr);
    const LPARAM hItem = hTree != nullptr ? ::SendMessageW(hTree, TVM_GETNEXTITEM, TVGN_CARET, 0) : 0;
    wchar_t szText[MAX_PATH] = {0};
    TVITEMW item = {};
    item.mask = TVIF_TEXT;
    item.hItem = reinterpret_cast<HTREEITEM>(hItem);
    item.pszText = szText;
    item.cchTextMax = MAX_PATH;
    // The message carries addresses of this process, so the tree must belong to it too. A missing
    // tree also leaves hItem 0.
    if (hItem == 0 || !::SendMessageW(hTree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)))
        return std::wstring();
    return szText;
}

DriverThread::DriverThread(std::function<void()> routine) : m_bThrew(false)
{
    // Started in the body because m_thread is declared before m_bThrew: started from the
    // initializer list, the routine could set the flag before it is initialized.
    m_thread = std::thread([this, routine] {
        try
        {
            routine();
        }
        catch (...)
        {
            // An exception leaving the thread function would terminate the whole program.
            m_bThrew = true;
        }
    });
}

DriverThread::~DriverThread()
{
    if (m_thread.joinable())
        m_thread.join();
}

bool DriverThread::Join()
{
    // The join makes the plain flag readable here; a second call skips it and answers the same.
    if (m_thread.joinable())
        m_thread.join();
    return !m_bThrew;
}

} // namespace KovaraTest
