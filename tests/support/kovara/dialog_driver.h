// Drives the dialogs of this process from a thread of the test, as a user
// would: finds a dialog window (class "#32770") of this process, reads and
// types item texts, presses buttons and waits for the dialog to go.  The
// same routines drive the dialogs and message boxes of a program the test
// started, found by its process id.
//
// Driver routines run on a DriverThread while the test's own thread is
// blocked in the call that shows the dialog; they record what they see and
// the test checks it once the call has returned.
#pragma once

#include "base/nsl_win32.h"

#include <functional>
#include <string>
#include <thread>

namespace KovaraTest {

// The emulated PC is slow: a dialog can take many seconds to come up.
constexpr DWORD DialogTimeout = 120000;

// The first dialog of this process for which the test holds (any when the
// test is empty), waited for up to the time-out; null when none came.
HWND WaitForDialog(const std::function<bool(HWND)> &test = {}, DWORD nTimeout = DialogTimeout);
// A dialog of this process that has the item, waited for as above.
HWND WaitForDialogWithItem(int nId, DWORD nTimeout = DialogTimeout);
// The first dialog of another process for which the test holds, waited for
// as above; null as soon as the process ends when its handle is given.
HWND WaitForDialogOf(DWORD nProcessId, HANDLE hProcess, const std::function<bool(HWND)> &test = {},
                     DWORD nTimeout = DialogTimeout);
// The static item that holds a message box's text.
constexpr int kMessageBoxTextId = 0xFFFF;
// A visible message box of the process, waited for as WaitForDialogOf;
// its text is ItemText (box, kMessageBoxTextId), its caption WindowText,
// and Press (box, IDOK) and the like answer it.
HWND WaitForMessageBoxOf(DWORD nProcessId, HANDLE hProcess, DWORD nTimeout = DialogTimeout);
// The window's text / an item's text.
std::wstring WindowText(HWND hWnd);
std::wstring ItemText(HWND hDialog, int nId);
// Types the text into the item (replacing its text).
void TypeText(HWND hDialog, int nId, const std::wstring &text);
// Presses a button (posted, as a click would).
void Press(HWND hDialog, int nId);
// Closes the dialog with its title-bar button.
void CloseByTitleBar(HWND hDialog);
// Waits until the window is gone; false when it stayed.
bool WaitGone(HWND hWnd, DWORD nTimeout = DialogTimeout);
// A path as a key for comparing: ASCII letters in lower case, no trailing
// separator.
std::wstring PathKey(std::wstring path);
// The item's rectangle in the dialog's client coordinates.
RECT ItemRect(HWND hDialog, int nId);
// The name field of a file open or save dialog (an edit field or a combo
// box, by system), 0 when the dialog has none.
int FileNameFieldOf(HWND hDialog);
// The text of the selected item of a folder browser's tree, empty when
// there is none.
std::wstring SelectedTreeItem(HWND hDialog);

// A driver routine on a thread of its own; Join waits for it.  An
// exception ends the routine at the thread's boundary and is noted.
class DriverThread
{
public:
    explicit DriverThread(std::function<void()> routine);
    ~DriverThread();
    DriverThread(const DriverThread &) = delete;
    DriverThread &operator=(const DriverThread &) = delete;

    // Waits for the routine; false when it ended by an exception.
    bool Join();

private:
    std::thread m_thread;
    bool m_bThrew;
};

} // namespace KovaraTest
