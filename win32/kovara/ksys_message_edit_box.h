// KSystem::MessageEditBox: a small modal dialog that asks the user for one
// line (or several lines) of text: a caption, an optional message above the
// field, the field with an initial text, OK and Cancel.  It runs on a
// thread of its own, so that it works whatever the calling thread does
// with its messages; the caller blocks until it closes.
//
// Flags of the field:
//   1  several lines: five times as tall, Enter breaks lines, scrolls
//      vertically (lines do not wrap); OK and Cancel move below it
//   2  digits only
//   4  password (characters hidden)
//
// Texts reach the dialog, and the typed text comes back, through the
// system ANSI code page.
#pragma once

#include "base/nsl_object.h"
#include "common/kovara/ksys_string.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovara/ksys_thread.h"

struct HWND__;

namespace KovaraGL {
class KGLAbstractWindow;
}

namespace KSystem {

class NSL_EXPORT KMessageEditBoxDialog : public NSLObject, public KProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(KMessageEditBoxDialog)

public:
    enum
    {
        flagMultiLine = 1,
        flagNumber = 2,
        flagPassword = 4,
    };
    // Item ids of the dialog.
    enum
    {
        idOK = 1,
        idCancel = 2,
        idMessage = 1004,
        idEdit = 1005,
    };

    KMessageEditBoxDialog();
    // Ends an open dialog (result 1) and waits for its thread.
    virtual ~KMessageEditBoxDialog();

    // Runs the dialog owned by the window (the first engine window when
    // null, or none) and returns once it has closed: 0, or 1 when it is
    // already open or its thread cannot start.  The caption defaults to
    // "文字列入力"; message and caption may be null.
    int Open(const wchar_t *pwszMessage, const wchar_t *pwszText, const wchar_t *pwszCaption, uint32_t nFlags,
             KovaraGL::KGLAbstractWindow *pWindow);
    // The text: the initial one, or what the user typed after OK.
    const KString &GetText() const { return m_strText; }
    // 0 after OK, 1 after Cancel, closing, or a dialog that did not come up.
    int IsCanceled() const { return m_nCanceled; }
    // The dialog's system window, null while none is up.
    HWND__ *GetDialogHandle() const { return __atomic_load_n(&m_hDialog, __ATOMIC_ACQUIRE); }

    // The dialog thread's body: the modal run.
    int Execute() override;
    // The dialog procedure's work, on the dialog's thread: true when the
    // message was handled (the initialisation answers false: it set the
    // focus itself).
    bool OnDialogMessage(HWND__ *hDialog, unsigned int nMessage, uintptr_t wParam);

protected:
    void OnInitDialog(HWND__ *hDialog);
    void EndWith(HWND__ *hDialog, int nResult);

    HWND__ *m_hDialog;
    HWND__ *m_hOwner;
    KThread m_threadDialog;
    KSignalEvent m_eventReady;
    KString m_strCaption;
    KString m_strMessage;
    KString m_strText;
    uint32_t m_nFlags;
    int32_t m_nCanceled;
};

// Asks for a text: 1 when the dialog cannot be run, else the cancelled
// value (0 after OK, with the typed text in text; 1 otherwise, text
// unchanged).  text is also the initial text.
NSL_EXPORT int MessageEditBox(KString &strText, const wchar_t *pwszMessage, const wchar_t *pwszCaption,
                              uint32_t nFlags, KovaraGL::KGLAbstractWindow *pWindow);

} // namespace KSystem
