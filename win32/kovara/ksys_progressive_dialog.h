// KSystem::KProgressiveDialog: the progress display as a small dialog (a
// message line, a progress bar and a cancel button) that runs modally on a
// thread of its own, so that the working thread keeps running: it only
// updates the dialog and polls for cancellation.
//
// Pressing Cancel (or closing the dialog) only sets the cancel request; the
// dialog stays open until the working thread notices it and calls Close.
// The request is written by the dialog's thread and read by the working
// thread, so it is an atomic byte; Open clears it.
//
// A caption or message set while the dialog is closed is kept for the next
// Open; one set while it is open changes the window at once and is not
// kept.  Texts reach the window in the system ANSI code page.
#pragma once

#include "common/kovara/ksys_progressive_user_interface.h"
#include "common/kovara/ksys_string.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovara/ksys_thread.h"

struct HWND__;

namespace KovaraGL {
class KGLAbstractWindow;
}

namespace KSystem {

class NSL_EXPORT KProgressiveDialog : public KProgressiveUserInterface, public KProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(KProgressiveDialog)

public:
    // Item ids of the dialog.
    enum
    {
        idCancel = 2,
        idMessage = 1000,
        idProgress = 1001,
    };

    KProgressiveDialog();
    // Closes an open dialog as Close does.
    virtual ~KProgressiveDialog();

    // Open with the creation window.
    int Create() override;
    // Ends an open dialog, waits for its thread and forgets it.
    void Close() override;
    int SetCaption(const wchar_t *pwszText) override;
    int SetMessage(const wchar_t *pwszText) override;
    // Halves both values until the total fits in 15 bits, then shows them:
    // 0, or 1 when the dialog is not open.
    int SetStatus(uint32_t nPosition, uint32_t nTotal) override;
    bool IsCanceled() override;
    // Owned by the dialog while it is open, else by the main window.
    int MessageBox(const wchar_t *pwszText, const wchar_t *pwszCaption, int nKind) override;

    // Starts the dialog owned by the window (none for null) and returns once
    // it is up: 0, or 1 when it is already open or its thread cannot start.
    int Open(KovaraGL::KGLAbstractWindow *pWindow);
    // The window Create uses (none by default).
    void SetWindow(KovaraGL::KGLAbstractWindow *pWindow) { m_pWindow = pWindow; }
    // The dialog's system window, null while closed.
    HWND__ *GetDialogHandle() const { return __atomic_load_n(&m_hDialog, __ATOMIC_ACQUIRE); }

    // The dialog thread's body: the modal run.
    int Execute() override;
    // The dialog procedure's work, on the dialog's thread: true when the
    // message was handled.
    bool OnDialogMessage(HWND__ *hDialog, unsigned int nMessage, uintptr_t wParam);

protected:
    // Waits for a thread left from an earlier run and lets it go.
    void ForgetThread();

    KThread m_threadDialog;
    HWND__ *m_hDialog;
    HWND__ *m_hOwner;
    uint8_t m_bCancelRequested;
    KSignalEvent m_eventReady;
    KString m_strCaption;
    KString m_strMessage;
    KovaraGL::KGLAbstractWindow *m_pWindow;
};

} // namespace KSystem
