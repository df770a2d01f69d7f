// Velnor::VNDialogWindow: the engine object behind a script Dialog.  An
// engine window that is never opened as a window of its own, the custom
// dialog it runs, and a context of its own in which the script's handlers
// run (the dialog may run on a thread of its own, so the handlers never use
// the caller's context).  While the dialog is open the window's handle is
// the dialog's, so a Dialog serves as the parent of message boxes, choosers
// and further dialogs.
//
// A modal run ends when the calling context is stopped: the dialog then
// ends with 1, so tearing a machine down never waits for a user.
#pragma once

#include "velnor/vn_object.h"
#include "win32/kovara/ksys_custom_dialog.h"
#include "win32/kovara/ksys_thread.h"
#include "win32/kovaragl/window/kgl_generic_window_qvx3_view.h"

#include <atomic>

namespace Velnor {

class VNContext;

class NSL_EXPORT VNDialogWindow : public KovaraGL::KGLWindow, public KSystem::KCustomDialog::Listener
{
    NSL_DECLARE_RUNTIME_CLASS(VNDialogWindow)

public:
    // The window, its dialog (listened to by this) and a new context on the
    // machine; the script object (not counted) receives the handlers.
    VNDialogWindow(VNVirtualMachine *pMachine, VNObject *pScriptObject);
    virtual ~VNDialogWindow();

    // The dialog's window handle while it is open, else null.
    HWND__ *GetWindowHandle() override;

    // An element event: "onItemCallback" with a new Dialog.ElementInfo of
    // the element and the code; true when the script handled it.
    virtual bool OnItemCallback(KSystem::KCustomDialog::Item *pItem, int nCode);
    // "onInitDialog", once the dialog is built and captioned.
    void OnInitDialog(KSystem::KCustomDialog *pDialog) override;
    // "onCancel": true keeps the dialog open.
    bool OnClose(KSystem::KCustomDialog *pDialog) override;

    // Replaces the elements by the descriptions, each reporting its events
    // to this window.
    void SetItems(const KSystem::KCustomDialog::ItemInfo *pItems, int nCount);
    // Runs the dialog owned by the window (none for null) and returns its
    // code.  A stop of the calling context ends the open dialog with 1.
    int DoModal(VNContext *pCaller, KovaraGL::KGLAbstractWindow *pParent);

    // Ends the open dialog with 1 when the run should stop (a stop asked
    // for, or the calling context stopped); true when it did.
    bool EndIfStopped();

    KSystem::KCustomDialog &GetDialog() { return m_dialog; }
    VNContext *GetContext() const { return m_pContext; }

private:
    static bool ItemCallback(KSystem::KCustomDialog *pDialog, KSystem::KCustomDialog::Item *pItem, int nEvent,
                             uintptr_t nUserData);
    static void RunOnThread(void *pWindow);
    // Calls a handler in this window's context; its result's truth (false
    // without one).  A pending exception the handler left is traced and
    // cleared, and the handler counts as having given false.
    bool CallHandler(const wchar_t *pwszName, VNObject **ppArguments, uint32_t nArguments);

    KSystem::KCustomDialog m_dialog;
    VNContext *m_pContext;
    VNObject *m_pScriptObject;
    // The context of the script thread in doModal, while it runs there.
    std::atomic<VNContext *> m_pCaller;
    std::atomic<bool> m_bStop;
    KovaraGL::KGLAbstractWindow *m_pParent;
    int m_nResult;
};

} // namespace Velnor
