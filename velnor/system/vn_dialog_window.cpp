/*
 * Runs a script's dialog and turns its events into calls of script handlers. The object listens to
 * its KCustomDialog and calls the handlers in a context of its own, separate from that of the
 * script waiting in DoModal. DoModal runs the dialog on the current thread if that thread owns the
 * parent window, else on a new one. While it is open, a timer on the dialog's thread looks at
 * m_bStop and m_pCaller and ends the dialog once the script has been stopped.
 */
#include "velnor/vn_internal.h"
#include "velnor/system/vn_dialog_window.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_trace.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"
#include "win32/kovara/ksys_message_box.h"
#include "win32/kovara/ksys_procedure.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNDialogWindow, KovaraGL::KGLWindow, KSystem::KCustomDialog::Listener)

namespace Velnor {

namespace {

// How often an open dialog looks whether its run has to stop.
constexpr UINT StopCheckMilliseconds = 50;

// The timer id is the address of the VNDialogWindow, as OnInitDialog set it, which gives the
// callback its object without a global. The timer is removed once the dialog has been told to end,
// so later ticks do not end it again.
void CALLBACK WatchStop(HWND hDialog, UINT, UINT_PTR nTimer, DWORD)
{
    try
    {
        if (reinterpret_cast<VNDialogWindow *>(nTimer)->EndIfStopped())
            ::KillTimer(hDialog, nTimer);
    }
    catch (...)
    {
        // A timer callback never lets an exception through the dialog's
        // message loop; the next tick looks again.
    }
}

const wchar_t *TextOf(KSystem::KString &str)
{
    const wchar_t *pwsz = str.GetTerminatedText();
    return pwsz != nullptr ? pwsz : L"";
}

} // namespace

// Creates the handlers' context, which this object owns and deletes in its destructor. The script
// object is just pointed to and is not released here.
VNDialogWindow::VNDialogWindow(VNVirtualMachine *pMachine, VNObject *pScriptObject)
    : m_pContext(new VNContext(pMachine)), m_pScriptObject(pScriptObject), m_pCaller(nullptr), m_bStop(false),
      m_pParent(nullptr), m_nResult(1)
{
    m_dialog.SetListener(this);
}

VNDialogWindow::~VNDialogWindow()
{
    // The listener goes first: the handlers use m_pContext, so no dialog event may arrive once it
    // has been deleted.
    m_dialog.SetListener(nullptr);
    delete m_pContext;
}

HWND__ *VNDialogWindow::GetWindowHandle()
{
    return m_dialog.GetWindowHandle();
}

// Copies each item to add the callback and this object's address, leaving the caller's array
// unchanged. The address is what ItemCallback casts back, so the window has to outlive the items'
// use.
void VNDialogWindow::SetItems(const KSystem::KCustomDialog::ItemInfo *pItems, int nCount)
{
    KSystem::KArray<KSystem::KCustomDialog::ItemInfo> items;
    for (int i = 0; i < nCount; i++)
    {
        KSystem::KCustomDialog::ItemInfo info = pItems[i];
        info.m_pfnCallback = &ItemCallback;
        info.m_nUserData = reinterpret_cast<uintptr_t>(this);
        items.Add(info);
    }
    m_dialog.SetItems(items.GetBuffer(), nCount);
}

bool VNDialogWindow::ItemCallback(KSystem::KCustomDialog *, KSystem::KCustomDialog::Item *pItem, int nEvent,
                                  uintptr_t nUserData)
{
    VNDialogWindow *pWindow = reinterpret_cast<VNDialogWindow *>(nUserData);
    return pWindow != nullptr && pWindow->OnItemCallback(pItem, nEvent);
}

// Calls a script method by name and reduces the outcome to a bool: true only if it returned a
// value that converts to true. A missing class, an exception or a null result gives false.
bool VNDialogWindow::CallHandler(const wchar_t *pwszName, VNObject **ppArguments, uint32_t nArguments)
{
    VNObject *pTarget = m_pScriptObject;
    if (pTarget == nullptr || pTarget->GetClass() == nullptr)
        return false;
    VNObject *pResult =
        m_pContext->CallMethodByName(pTarget, pTarget->GetClass(), pwszName, ppArguments, nArguments, 0);
    bool bResult = false;
    if (VNObject *pException = m_pContext->TakeException())
    {
        // Nobody reads this context: a pending exception would stop every
        // later handler at once, so it is reported here and dropped.
        VNObject *pValue = pException->Dereference();
        KSystem::KString strText(pValue != nullptr ? pValue->GetScriptClassName() : L"");
        KSystem::KString strMessage;
        if (pValue != nullptr && pValue->ToString(strMessage))
        {
            strText.AppendText(L": ");
            strText.AppendText(TextOf(strMessage));
        }
        KSystem::KArray<char> ansi;
        const char *pszText = strText.ToMultiByte(ansi);
        KSystem::KArray<char> name;
        KSystem::KString strName(pwszName);
        const char *pszName = strName.ToMultiByte(name);
        KSystem::Trace("Dialog.%s: %s\n", pszName != nullptr ? pszName : "", pszText != nullptr ? pszText : "");
        m_pContext->ReleaseObject(pException);
    }
    else if (pResult != nullptr)
    {
        VNObject *pValue = pResult->Dereference();
        bResult = pValue != nullptr && pValue->AsBoolean();
    }
    m_pContext->ReleaseObject(pResult);
    // An abort is left standing, so a handler that returns cannot undo the stop requested by
    // DoModal. Any other state is reset, so the next handler starts normally.
    if (m_pContext->GetControlState() != VNContext::controlAbort)
        m_pContext->SetControlState(VNContext::controlNormal);
    return bResult;
}

// Hands the script a new ElementInfo filled from the item. It is a snapshot: changes the handler
// makes to the record are not copied back, and the set...As methods are the way to alter the
// element.
bool VNDialogWindow::OnItemCallback(KSystem::KCustomDialog::Item *pItem, int nCode)
{
    if (pItem == nullptr || m_pScriptObject == nullptr || m_pScriptObject->GetClass() == nullptr)
        return false;
    VNObject *pInfo = m_pContext->NewInstanceByName(L"Dialog.ElementInfo");
    VNObject *pRecord = pInfo != nullptr ? pInfo->Dereference() : nullptr;
    if (pRecord == nullptr)
    {
        // If no record can be made, the event counts as unhandled. The exception is cleared
        // because it would otherwise stay pending for the next handler.
        m_pContext->ReleaseObject(pInfo);
        m_pContext->ClearException();
        return false;
    }
    pRecord->SetStringMember(m_pContext, L"strID", TextOf(pItem->m_strName));
    pRecord->SetIntegerMember(m_pContext, L"type", pItem->m_nType);
    pRecord->SetIntegerMember(m_pContext, L"nFlags", pItem->m_nFlags);
    pRecord->SetIntegerMember(m_pContext, L"optFlags", pItem->m_nStyle);
    pRecord->SetIntegerMember(m_pContext, L"nMinWidth", pItem->m_nWidth);
    pRecord->SetStringMember(m_pContext, L"strText", TextOf(pItem->m_strText));
    pRecord->SetIntegerMember(m_pContext, L"nValue", pItem->m_nValue);
    pRecord->SetIntegerMember(m_pContext, L"minRange", pItem->m_nMinimum);
    pRecord->SetIntegerMember(m_pContext, L"maxRange", pItem->m_nMaximum);
    VNObject *apArguments[2] = {pInfo, m_pContext->NewInteger(nCode, VNInteger::kindInt32)};
    const bool bHandled = CallHandler(L"onItemCallback", apArguments, 2);
    m_pContext->ReleaseObject(apArguments[1]);
    m_pContext->ReleaseObject(pInfo);
    return bHandled;
}

void VNDialogWindow::OnInitDialog(KSystem::KCustomDialog *pDialog)
{
    // The watch runs on the dialog's own thread, where EndDialog belongs.
    HWND hDialog = pDialog != nullptr ? pDialog->GetWindowHandle() : nullptr;
    if (hDialog != nullptr)
        ::SetTimer(hDialog, reinterpret_cast<UINT_PTR>(this), StopCheckMilliseconds, &WatchStop);
    // Catches a stop that came before the window existed; the script's onInitDialog is then not
    // called at all.
    if (EndIfStopped())
        return;
    CallHandler(L"onInitDialog", nullptr, 0);
}

bool VNDialogWindow::OnClose(KSystem::KCustomDialog *)
{
    return CallHandler(L"onCancel", nullptr, 0);
}

// Covers both ways to run: m_bStop is set by the thread waiting in DoModal, while the caller's
// abort state can be seen directly when the dialog runs on the caller's own thread. The result 1
// equals the preset in DoModal.
bool VNDialogWindow::EndIfStopped()
{
    VNContext *pCaller = m_pCaller.load();
    const bool bStop = m_bStop.load() || (pCaller != nullptr && pCaller->GetControlState() == VNContext::controlAbort);
    if (bStop)
        m_dialog.EndDialog(1);
    return bStop;
}

void VNDialogWindow::RunOnThread(void *pArgument)
{
    VNDialogWindow *pWindow = static_cast<VNDialogWindow *>(pArgument);
    try
    {
        pWindow->m_nResult = pWindow->m_dialog.DoModal(pWindow->m_pParent);
    }
    catch (...)
    {
        // The thread's boundary: a failed run ends as a dialog closed
        // without a button.
        pWindow->m_nResult = 1;
    }
}

// Runs the dialog to its end and returns its result. The state set up first is read by the timer
// and by RunOnThread, so it has to be complete before either can start.
int VNDialogWindow::DoModal(VNContext *pCaller, KovaraGL::KGLAbstractWindow *pParent)
{
    // A run that was stopped leaves this context aborted, because CallHandler keeps that state.
    // Without the reset, the next run would start with the old abort.
    m_pContext->SetControlState(VNContext::controlNormal);
    m_pContext->ClearException();
    m_bStop = false;
    m_pCaller = pCaller;
    m_pParent = pParent;
    // Preset so that the result is 1 as well when the thread cannot be started.
    m_nResult = 1;
    HWND hOwner = pParent != nullptr ? KSystem::GetWindowHandleOf(pParent) : nullptr;
    if (hOwner != nullptr && ::GetWindowThreadProcessId(hOwner, nullptr) == ::GetCurrentThreadId())
    {
        // On the parent's thread the dialog runs here; its timer watches
        // the caller's context.
        m_nResult = m_dialog.DoModal(pParent);
    }
    else
    {
        // Elsewhere the dialog runs on a thread while this one waits in a
        // wait that a stop of the caller ends.
        KSystem::KProcedureCaller procedure(&RunOnThread, this);
        KSystem::KThread thread;
        if (thread.Begin(&procedure) == 0)
        {
            if (pCaller != nullptr && pCaller->WaitFor(&thread, -1) == 2)
            {
                // The flag lets the timer end the dialog; Abort is for a handler that may be
                // running in this object's own context at that moment.
                m_bStop = true;
                m_pContext->Abort();
            }
            // Waits even after a stop, because the thread still uses this object and the procedure
            // on this stack frame.
            thread.Wait(-1);
            thread.Close();
        }
    }
    // Cleared after the dialog has ended, so a later EndIfStopped does not read a caller's context
    // that may be gone.
    m_pCaller = nullptr;
    m_pParent = nullptr;
    return m_nResult;
}

} // namespace Velnor
