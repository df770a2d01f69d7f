// What the library's built-in dialogs share: their window placement, their
// 8-bit texts, item moves, the common controls they need and the message
// with which another thread ends a dialog.
#pragma once

#include "base/nsl_win32.h"
#include "common/kovara/ksys_string.h"
#include "win32/kovara/ksys_thread.h"

namespace KSystem {
namespace DialogSupport {

// Posted to a built-in dialog by another thread to end it; wParam is the
// dialog's result.  The dialog ends itself on its own thread.
constexpr UINT EndDialogMessage = WM_APP + 0x3A1;

// Centres the dialog over its parent (owner) window, or over the screen
// when it has none, keeping its z-order.  The height used (and given to
// the dialog when nAddedHeight is not 0) is its own plus nAddedHeight.
void CentreDialog(HWND hDialog, int nAddedHeight = 0);
// Sets the window's text, converted to the system ANSI code page, unless
// the text is empty.
void SetTextAnsi(HWND hWindow, const KString &strText);
// The item's text through the system ANSI code page, however long: read
// into 256 bytes, then twice as many until it fits.
KString GetItemTextAnsi(HWND hDialog, int nId);
// Moves the dialog's item down (or up, for a negative amount) in its client
// area, keeping its size, and redraws it.
void MoveItemBy(HWND hDialog, int nId, int nDeltaY);
// Makes sure the calling thread has a message queue.
void EnsureMessageQueue();
// Registers the common-control classes of the ICC_ mask (comctl32 is loaded
// for it); false when they cannot be registered.
bool RegisterCommonControls(uint32_t nClasses);

// The dialog procedure of a built-in dialog class: the object comes as the
// creation parameter and is kept in DWLP_USER; its OnDialogMessage(dialog,
// message, wParam[, lParam]) answers whether it handled the message.  Nothing may
// leave a dialog procedure as an exception: one is traced and the message
// counts as not handled.
template <class Dialog> INT_PTR CALLBACK DialogProcedureOf(HWND hDialog, UINT nMessage, WPARAM wParam, LPARAM lParam)
{
    try
    {
        if (nMessage == WM_INITDIALOG)
            ::SetWindowLongPtrW(hDialog, DWLP_USER, lParam);
        Dialog *pDialog = reinterpret_cast<Dialog *>(::GetWindowLongPtrW(hDialog, DWLP_USER));
        if (pDialog == nullptr)
            return FALSE;
        // A dialog that also takes the message's lParam gets it.
        if constexpr (requires { pDialog->OnDialogMessage(hDialog, nMessage, wParam, lParam); })
            return pDialog->OnDialogMessage(hDialog, nMessage, wParam, lParam) ? TRUE : FALSE;
        else
            return pDialog->OnDialogMessage(hDialog, nMessage, wParam) ? TRUE : FALSE;
    }
    catch (...)
    {
        KThread::TraceUncaughtException("KSystem: exception in a dialog procedure: %s\n");
        return FALSE;
    }
}

} // namespace DialogSupport
} // namespace KSystem
