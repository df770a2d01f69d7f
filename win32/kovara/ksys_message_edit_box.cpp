/*
 * Runs a modal text prompt on a thread of its own and hands the result back to the blocked caller.
 * Open stores the texts, flags and owner in members and starts the thread; Execute builds the
 * template there and runs the dialog with this object as its parameter. OnDialogMessage then fits
 * the fields to the flags and records the outcome in m_strText and m_nCanceled. Open returns after
 * the thread has ended, so its caller reads both without a lock. Only m_hDialog is read while the
 * dialog is up, hence its atomic access.
 */
#include "win32/kovara/ksys_message_edit_box.h"

#include "base/nsl_win32.h"
#include "win32/kovara/ksys_dialog_support.h"
#include "win32/kovara/ksys_dialog_template.h"
#include "win32/kovara/ksys_message_box.h"

namespace KSystem {

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KMessageEditBoxDialog, NSLObject, KSystem::KProcedure)

namespace {

const wchar_t DefaultCaption[] = L"文字列入力";

// Lays out the single-line form in dialog units, which the system scales by the font: message at 6
// to 18, field at 24 to 36, buttons at 48 to 62, within a height of 70. OnInitDialog adapts this
// layout in pixels.
void WriteTemplate(KDialogTemplate &dialogTemplate)
{
    const KDialogTemplate::Font font = {8, FW_NORMAL, 0, DEFAULT_CHARSET, L"MS Shell Dlg"};
    dialogTemplate.Begin(true, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS, 0, 0,
                         0, 293, 70, L"Caption", &font);
    dialogTemplate.AddItem(KMessageEditBoxDialog::idOK, KDialogTemplate::classButton, L"OK", 180, 48, 50, 14,
                           WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON);
    dialogTemplate.AddItem(KMessageEditBoxDialog::idCancel, KDialogTemplate::classButton, L"キャンセル", 234, 48, 50,
                           14, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON);
    dialogTemplate.AddItem(KMessageEditBoxDialog::idMessage, KDialogTemplate::classStatic, L"Text", 12, 6, 270, 12,
                           WS_CHILD | WS_VISIBLE | WS_GROUP | SS_CENTERIMAGE);
    dialogTemplate.AddItem(KMessageEditBoxDialog::idEdit, KDialogTemplate::classEdit, nullptr, 12, 24, 270, 12,
                           WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL);
}

// Height in pixels, or 0 for a missing window, which turns the moves computed from it into moves
// by nothing.
int HeightOf(HWND hWindow)
{
    RECT rect;
    return hWindow != nullptr && ::GetWindowRect(hWindow, &rect) ? rect.bottom - rect.top : 0;
}

} // namespace

// Starts as cancelled, so a dialog that never ran is not taken for an OK.
KMessageEditBoxDialog::KMessageEditBoxDialog() : m_hDialog(nullptr), m_hOwner(nullptr), m_nFlags(0), m_nCanceled(1)
{
}

KMessageEditBoxDialog::~KMessageEditBoxDialog()
{
    HWND hDialog = GetDialogHandle();
    // EndDialog belongs on the dialog's own thread, so the request is posted. The 1 travels in
    // wParam and becomes the dialog result; m_nCanceled is not changed by it.
    if (hDialog != nullptr)
        ::PostMessageW(hDialog, DialogSupport::EndDialogMessage, 1, 0);
    if (m_threadDialog.GetProcedure() != nullptr)
    {
        m_threadDialog.Wait(-1);
        m_threadDialog.Close();
    }
    m_eventReady.Close();
    __atomic_store_n(&m_hDialog, static_cast<HWND__ *>(nullptr), __ATOMIC_RELEASE);
}

int KMessageEditBoxDialog::Open(const wchar_t *pwszMessage, const wchar_t *pwszText, const wchar_t *pwszCaption,
                                uint32_t nFlags, KovaraGL::KGLAbstractWindow *pWindow)
{
    if (GetDialogHandle() != nullptr)
        return 1;
    m_hOwner = pWindow != nullptr ? GetWindowHandleOf(pWindow) : GetFirstWindowHandle();
    // An empty caption gets the default just as a null one does.
    m_strCaption = pwszCaption != nullptr && pwszCaption[0] != 0 ? pwszCaption : DefaultCaption;
    m_strMessage = pwszMessage;
    // The text may be this object's own.
    const KString strText(pwszText);
    m_strText = strText;
    m_nFlags = nFlags;
    // Clears the outcome of an earlier run; the paths that end without OK rely on this value.
    m_nCanceled = 1;
    m_eventReady.Close();
    if (m_eventReady.Create(false) != 0)
        return 1;
    if (m_threadDialog.Begin(this) != 0)
    {
        m_threadDialog.Close();
        return 1;
    }
    // Signalled by OnInitDialog, or at the end of Execute when no dialog came up. The second wait
    // lasts until the thread is done, which makes the text and the cancelled value final.
    m_eventReady.Wait(-1);
    m_threadDialog.Wait(-1);
    m_threadDialog.Close();
    return 0;
}

int KMessageEditBoxDialog::Execute()
{
    DialogSupport::EnsureMessageQueue();
    KDialogTemplate dialogTemplate;
    WriteTemplate(dialogTemplate);
    if (dialogTemplate.IsValid())
        ::DialogBoxIndirectParamW(::GetModuleHandleW(nullptr),
                                  static_cast<const DLGTEMPLATE *>(dialogTemplate.GetTemplate()), m_hOwner,
                                  &DialogSupport::DialogProcedureOf<KMessageEditBoxDialog>, reinterpret_cast<LPARAM>(this));
    if (m_hOwner != nullptr)
        ::EnableWindow(m_hOwner, TRUE);
    __atomic_store_n(&m_hDialog, static_cast<HWND__ *>(nullptr), __ATOMIC_RELEASE);
    // Releases a caller whose dialog never came up.
    m_eventReady.SetSignal();
    return 0;
}

void KMessageEditBoxDialog::OnInitDialog(HWND__ *hDialog)
{
    // Published for other threads; the release store pairs with the acquire load in
    // GetDialogHandle.
    __atomic_store_n(&m_hDialog, hDialog, __ATOMIC_RELEASE);
    HWND hEdit = ::GetDlgItem(hDialog, idEdit);
    uint32_t nStyle = static_cast<uint32_t>(::GetWindowLongW(hEdit, GWL_STYLE));
    RECT rectEdit = {};
    ::GetWindowRect(hEdit, &rectEdit);

    int nAdded = 0;
    if ((m_nFlags & flagMultiLine) != 0)
    {
        nStyle |= ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN;
        // Four more heights on top of the existing one: a field 20 pixels tall gains 80 and
        // becomes 100, and both buttons move down by 80.
        nAdded = 4 * (rectEdit.bottom - rectEdit.top);
        DialogSupport::MoveItemBy(hDialog, idOK, nAdded);
        DialogSupport::MoveItemBy(hDialog, idCancel, nAdded);
        rectEdit.bottom += nAdded;
    }
    if ((m_nFlags & flagNumber) != 0)
        nStyle |= ES_NUMBER;
    if ((m_nFlags & flagPassword) != 0)
        nStyle |= ES_PASSWORD;
    if ((m_nFlags & (flagMultiLine | flagNumber | flagPassword)) != 0)
    {
        // Most of these styles cannot be changed on a live edit field: a new
        // one takes the template's place, with the dialog's font.
        HFONT hFont = reinterpret_cast<HFONT>(::SendMessageW(hEdit, WM_GETFONT, 0, 0));
        ::DestroyWindow(hEdit);
        // GetWindowRect gives screen coordinates, but a child window is placed in its parent's
        // client coordinates.
        POINT point = {rectEdit.left, rectEdit.top};
        ::ScreenToClient(hDialog, &point);
        // For a child window the menu argument is its id. Keeping idEdit lets the later move and
        // the reading of the text on OK find the new field.
        hEdit = ::CreateWindowExW(WS_EX_CLIENTEDGE, L"edit", L"", nStyle, point.x, point.y,
                                  rectEdit.right - rectEdit.left, rectEdit.bottom - rectEdit.top, hDialog,
                                  reinterpret_cast<HMENU>(static_cast<uintptr_t>(idEdit)),
                                  ::GetModuleHandleW(nullptr), nullptr);
        if (hEdit != nullptr && hFont != nullptr)
            ::SendMessageW(hEdit, WM_SETFONT, reinterpret_cast<WPARAM>(hFont), FALSE);
    }
    // Without a message its row is closed up. With a row of 20 pixels, nAdded goes from 80 to 60
    // for a multi-line field, or from 0 to -20 for a single-line one.
    if (m_strMessage.GetLength() == 0)
    {
        HWND hMessage = ::GetDlgItem(hDialog, idMessage);
        const int nHeight = HeightOf(hMessage);
        ::ShowWindow(hMessage, SW_HIDE);
        DialogSupport::MoveItemBy(hDialog, idEdit, -nHeight);
        DialogSupport::MoveItemBy(hDialog, idOK, -nHeight);
        DialogSupport::MoveItemBy(hDialog, idCancel, -nHeight);
        nAdded -= nHeight;
    }
    DialogSupport::CentreDialog(hDialog, nAdded);
    DialogSupport::SetTextAnsi(hDialog, m_strCaption);
    DialogSupport::SetTextAnsi(::GetDlgItem(hDialog, idMessage), m_strMessage);
    DialogSupport::SetTextAnsi(hEdit, m_strText);
    ::SetFocus(hEdit);
    m_eventReady.SetSignal();
}

void KMessageEditBoxDialog::EndWith(HWND__ *hDialog, int nResult)
{
    // Cleared before EndDialog, so that from here on GetDialogHandle no longer offers a window
    // that is closing.
    __atomic_store_n(&m_hDialog, static_cast<HWND__ *>(nullptr), __ATOMIC_RELEASE);
    ::EndDialog(hDialog, nResult);
}

// The button ids equal the system's IDOK and IDCANCEL, so Enter and Esc arrive here as the same
// commands as clicks. In a multi-line field ES_WANTRETURN keeps Enter for line breaks.
bool KMessageEditBoxDialog::OnDialogMessage(HWND__ *hDialog, unsigned int nMessage, uintptr_t wParam)
{
    switch (nMessage)
    {
    case WM_INITDIALOG:
        OnInitDialog(hDialog);
        return false;
    case WM_COMMAND:
        switch (LOWORD(wParam))
        {
        case idOK:
            // The text must be fetched while the field still exists, before the dialog ends.
            m_strText = DialogSupport::GetItemTextAnsi(hDialog, idEdit);
            m_nCanceled = 0;
            EndWith(hDialog, 1);
            return true;
        case idCancel:
            m_nCanceled = 1;
            EndWith(hDialog, 2);
            return true;
        default:
            return false;
        }
    // Leaves m_nCanceled at the 1 that Open set, so closing counts as cancelling.
    case WM_CLOSE:
        EndWith(hDialog, 2);
        return true;
    case DialogSupport::EndDialogMessage:
        EndWith(hDialog, static_cast<int>(wParam));
        return true;
    default:
        return false;
    }
}

// A failed start and a cancelled dialog both answer 1, so the caller cannot tell them apart.
int MessageEditBox(KString &strText, const wchar_t *pwszMessage, const wchar_t *pwszCaption, uint32_t nFlags,
                   KovaraGL::KGLAbstractWindow *pWindow)
{
    KMessageEditBoxDialog dialog;
    // The dialog works from a copy; strText is assigned only after OK.
    KString strInitial(strText);
    if (dialog.Open(pwszMessage, strInitial.GetTerminatedText(), pwszCaption, nFlags, pWindow) != 0)
        return 1;
    if (dialog.IsCanceled() == 0)
        strText = dialog.GetText();
    return dialog.IsCanceled();
}

} // namespace KSystem
