/*
 * Helpers that place windows, carry text and prepare a thread or control classes for dialogs,
 * straight through Win32 calls and with no state kept between calls. Rectangles are read in screen
 * coordinates; the dialog itself is placed with them directly, while an item's corner is first
 * turned into client coordinates. Texts cross between KString and the ANSI calls here. A dialog or
 * item that cannot be measured stays where it is.
 */
#include "win32/kovara/ksys_dialog_support.h"

#include "win32/kovara/ksys_ansi_text.h"

#include <commctrl.h>

namespace KSystem {
namespace DialogSupport {

void CentreDialog(HWND hDialog, int nAddedHeight)
{
    RECT rectDialog, rectParent;
    if (!::GetWindowRect(hDialog, &rectDialog))
        return;
    HWND hParent = ::GetParent(hDialog);
    if (hParent == nullptr || !::GetWindowRect(hParent, &rectParent))
    {
        rectParent.left = 0;
        rectParent.top = 0;
        rectParent.right = ::GetSystemMetrics(SM_CXSCREEN);
        rectParent.bottom = ::GetSystemMetrics(SM_CYSCREEN);
    }
    const int nWidth = rectDialog.right - rectDialog.left;
    const int nHeight = rectDialog.bottom - rectDialog.top + nAddedHeight;
    // Half of the spare width goes to the left: a parent from 100 to 900 and a dialog 400 wide
    // give 100 + (800 - 400) / 2 = 300.
    const int x = rectParent.left + (rectParent.right - rectParent.left - nWidth) / 2;
    const int y = rectParent.top + (rectParent.bottom - rectParent.top - nHeight) / 2;
    UINT nFlags = SWP_NOZORDER | SWP_NOACTIVATE;
    if (nAddedHeight == 0)
        nFlags |= SWP_NOSIZE;
    ::SetWindowPos(hDialog, nullptr, x, y, nWidth, nHeight, nFlags);
}

void SetTextAnsi(HWND hWindow, const KString &strText)
{
    if (hWindow == nullptr || strText.GetLength() == 0)
        return;
    KString strCopy(strText);
    const KAnsiText text(strCopy.GetTerminatedText());
    ::SetWindowTextA(hWindow, text.Get());
}

KString GetItemTextAnsi(HWND hDialog, int nId)
{
    KString strText;
    KArray<char> arrayBuffer;
    // A full read is indistinguishable from a cut one, so 255 characters in 256 bytes lead to a
    // second read with 512, while 254 end the loop. The upper limit keeps the size within the int
    // the call takes.
    for (uint32_t nSize = 256; nSize != 0 && nSize <= 0x40000000; nSize *= 2)
    {
        if (arrayBuffer.Resize(nSize) != 0)
            break; // no memory: the text read so far is all there is
        char *pszBuffer = arrayBuffer.GetBuffer();
        const UINT n = ::GetDlgItemTextA(hDialog, nId, pszBuffer, static_cast<int>(nSize));
        pszBuffer[nSize - 1] = 0;
        strText.SetMultiByte(pszBuffer);
        // A text that fills the buffer may have been cut.
        if (n + 1 < nSize)
            break;
    }
    return strText;
}

void MoveItemBy(HWND hDialog, int nId, int nDeltaY)
{
    HWND hItem = ::GetDlgItem(hDialog, nId);
    RECT rect;
    if (hItem == nullptr || !::GetWindowRect(hItem, &rect))
        return;
    POINT point = {rect.left, rect.top};
    ::ScreenToClient(hDialog, &point);
    ::MoveWindow(hItem, point.x, point.y + nDeltaY, rect.right - rect.left, rect.bottom - rect.top, TRUE);
}

void EnsureMessageQueue()
{
    // Peeking makes the system create the thread's queue; PM_NOREMOVE leaves a message that is
    // already waiting in place.
    MSG msg;
    ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
}

bool RegisterCommonControls(uint32_t nClasses)
{
    HMODULE hModule = ::LoadLibraryW(L"comctl32.dll");
    if (hModule == nullptr)
        return false;
    typedef BOOL(WINAPI * InitProc)(const INITCOMMONCONTROLSEX *);
    InitProc pfnInit = reinterpret_cast<InitProc>(
        reinterpret_cast<void (*)()>(::GetProcAddress(hModule, "InitCommonControlsEx")));
    if (pfnInit == nullptr)
        return false;
    INITCOMMONCONTROLSEX init = {sizeof init, nClasses};
    // The library stays loaded: the classes live in it.
    return pfnInit(&init) != FALSE;
}

} // namespace DialogSupport
} // namespace KSystem
