/*
 * Shows a modal progress dialog on a thread of its own, so that the working thread can go on and
 * report to it. Open starts the thread and waits on the ready event; Execute runs the dialog
 * there, and its initialisation publishes the window handle. While that handle is set, the text
 * and status setters talk to the live window. Cancelling only raises a flag that the working
 * thread polls, and Close ends the dialog and joins the thread.
 */
#include "win32/kovara/ksys_progressive_dialog.h"

#include "base/nsl_win32.h"
#include "win32/kovara/ksys_dialog_support.h"
#include "win32/kovara/ksys_dialog_template.h"
#include "win32/kovara/ksys_message_box.h"

#include <commctrl.h>

namespace KSystem {

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KProgressiveDialog, KSystem::KProgressiveUserInterface, KSystem::KProcedure)

namespace {

void WriteTemplate(KDialogTemplate &dialogTemplate)
{
    const KDialogTemplate::Font font = {9, FW_NORMAL, 0, DEFAULT_CHARSET, L"ＭＳ Ｐゴシック"};
    dialogTemplate.Begin(false, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT, 0, 0, 0, 295, 83,
                         nullptr, &font);
    // Positions are in dialog units within a width of 295: the button is centred, (295 - 50) / 2 =
    // 122 rounded down, and the two items below keep equal side margins of 15 and 10.
    dialogTemplate.AddItem(KProgressiveDialog::idCancel, KDialogTemplate::classButton, L"キャンセル", 122, 62, 50,
                           14, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON);
    dialogTemplate.AddItem(KProgressiveDialog::idMessage, KDialogTemplate::classStatic, nullptr, 15, 10, 265, 20,
                           WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT);
    dialogTemplate.AddItem(KProgressiveDialog::idProgress, L"msctls_progress32", L"Progress1", 10, 35, 275, 10,
                           WS_CHILD | WS_VISIBLE | WS_BORDER);
}

} // namespace

KProgressiveDialog::KProgressiveDialog()
    : m_hDialog(nullptr), m_hOwner(nullptr), m_bCancelRequested(0), m_pWindow(nullptr)
{
}

KProgressiveDialog::~KProgressiveDialog()
{
    Close();
    ForgetThread();
}

// Joins a run that Close passes over: when the dialog never came up there is no handle, so Close
// returns early although the thread was started.
void KProgressiveDialog::ForgetThread()
{
    if (m_threadDialog.GetProcedure() == nullptr)
        return;
    m_threadDialog.Wait(-1);
    m_threadDialog.Close();
}

int KProgressiveDialog::Create()
{
    return Open(m_pWindow);
}

int KProgressiveDialog::Open(KovaraGL::KGLAbstractWindow *pWindow)
{
    if (GetDialogHandle() != nullptr)
        return 1;
    // A run whose dialog could not be created has ended by now.
    ForgetThread();
    m_hOwner = GetWindowHandleOf(pWindow);
    // Cleared before the thread begins, so that a cancel left from an earlier run does not stop
    // this one.
    __atomic_store_n(&m_bCancelRequested, 0, __ATOMIC_RELEASE);
    // The progress bar's class must exist before the template is run.
    DialogSupport::RegisterCommonControls(ICC_PROGRESS_CLASS);
    m_eventReady.Close();
    if (m_eventReady.Create(false) != 0)
        return 1;
    if (m_threadDialog.Begin(this) != 0)
    {
        m_threadDialog.Close();
        return 1;
    }
    // Set either by the dialog's initialisation or at the end of Execute, so the wait ends even
    // without a dialog. The 0 returned therefore says that the thread began, not that a window
    // exists.
    m_eventReady.Wait(-1);
    return 0;
}

int KProgressiveDialog::Execute()
{
    DialogSupport::EnsureMessageQueue();
    HWND hOwner = m_hOwner != nullptr ? m_hOwner : GetFirstWindowHandle();
    KDialogTemplate dialogTemplate;
    WriteTemplate(dialogTemplate);
    if (dialogTemplate.IsValid())
        ::DialogBoxIndirectParamW(::GetModuleHandleW(nullptr),
                                  static_cast<const DLGTEMPLATE *>(dialogTemplate.GetTemplate()), hOwner,
                                  &DialogSupport::DialogProcedureOf<KProgressiveDialog>, reinterpret_cast<LPARAM>(this));
    // A modal dialog disables its owner while it runs; the owner is enabled here whether the
    // dialog ran or could not be created.
    if (hOwner != nullptr)
        ::EnableWindow(hOwner, TRUE);
    // Releases a caller whose dialog never came up.
    m_eventReady.SetSignal();
    return 0;
}

bool KProgressiveDialog::OnDialogMessage(HWND__ *hDialog, unsigned int nMessage, uintptr_t wParam)
{
    switch (nMessage)
    {
    case WM_INITDIALOG:
        DialogSupport::CentreDialog(hDialog);
        DialogSupport::SetTextAnsi(hDialog, m_strCaption);
        DialogSupport::SetTextAnsi(::GetDlgItem(hDialog, idMessage), m_strMessage);
        // The handle is stored before the event is set, so that Open returns with the setters
        // already able to reach the window.
        __atomic_store_n(&m_hDialog, hDialog, __ATOMIC_RELEASE);
        m_eventReady.SetSignal();
        return true;
    case WM_COMMAND:
        if (LOWORD(wParam) != idCancel)
            return false;
        // The working thread notices the request, stops and closes.
        __atomic_store_n(&m_bCancelRequested, 1, __ATOMIC_RELEASE);
        return true;
    // Handled without ending the dialog: the window stays up until Close posts the end message.
    case WM_CLOSE:
        __atomic_store_n(&m_bCancelRequested, 1, __ATOMIC_RELEASE);
        return true;
    case DialogSupport::EndDialogMessage:
        ::EndDialog(hDialog, static_cast<INT_PTR>(wParam));
        return true;
    default:
        return false;
    }
}

// Must run on a thread other than the dialog's, since it waits for that thread to end. The end
// request is posted because EndDialog belongs in the dialog procedure.
void KProgressiveDialog::Close()
{
    HWND hDialog = GetDialogHandle();
    if (hDialog == nullptr)
        return;
    ::PostMessageW(hDialog, DialogSupport::EndDialogMessage, 1, 0);
    m_threadDialog.Wait(-1);
    m_threadDialog.Close();
    m_eventReady.Close();
    __atomic_store_n(&m_hDialog, static_cast<HWND__ *>(nullptr), __ATOMIC_RELEASE);
}

// With a dialog open the text goes to the window alone; the stored caption, used at the next
// initialisation, changes only while none is open.
int KProgressiveDialog::SetCaption(const wchar_t *pwszText)
{
    HWND hDialog = GetDialogHandle();
    if (hDialog != nullptr)
        DialogSupport::SetTextAnsi(hDialog, KString(pwszText));
    else
        m_strCaption = pwszText;
    return 0;
}

int KProgressiveDialog::SetMessage(const wchar_t *pwszText)
{
    HWND hDialog = GetDialogHandle();
    if (hDialog != nullptr)
        DialogSupport::SetTextAnsi(::GetDlgItem(hDialog, idMessage), KString(pwszText));
    else
        m_strMessage = pwszText;
    return 0;
}

int KProgressiveDialog::SetStatus(uint32_t nPosition, uint32_t nTotal)
{
    HWND hDialog = GetDialogHandle();
    if (hDialog == nullptr)
        return 1;
    // The range message carries its limits in 16-bit words, so both values are halved until the
    // total fits. For 25000 of 100000, two rounds give 6250 of 25000, still a quarter.
    while (nTotal > 0x7FFF)
    {
        nTotal >>= 1;
        nPosition >>= 1;
    }
    HWND hProgress = ::GetDlgItem(hDialog, idProgress);
    ::SendMessageW(hProgress, PBM_SETRANGE, 0, MAKELPARAM(0, nTotal));
    ::SendMessageW(hProgress, PBM_SETPOS, nPosition, 0);
    return 0;
}

bool KProgressiveDialog::IsCanceled()
{
    return __atomic_load_n(&m_bCancelRequested, __ATOMIC_ACQUIRE) != 0;
}

int KProgressiveDialog::MessageBox(const wchar_t *pwszText, const wchar_t *pwszCaption, int nKind)
{
    // An open dialog becomes the owner of the box, which keeps the box in front of it.
    HWND hDialog = GetDialogHandle();
    if (hDialog != nullptr)
        return ShowSystemMessageBox(pwszText, pwszCaption, nKind, hDialog);
    return ShowMessageBox(pwszText, pwszCaption, nKind, nullptr);
}

} // namespace KSystem
