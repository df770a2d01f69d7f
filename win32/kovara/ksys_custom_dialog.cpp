/*
 * Runs a modal dialog whose controls come from a list of item records instead of a resource
 * template. DoModal chooses the thread, Execute shows an empty template, and OnDialogMessage then
 * builds the controls and turns their messages into item events. Each item keeps its own copy of
 * its value and text. ReadItemValue refreshes that copy from the control before a command callback
 * and when the dialog ends, so the getters read the items, not the windows, and still work once
 * the dialog is gone.
 */
#include "win32/kovara/ksys_custom_dialog.h"

#include "base/nsl_win32.h"
#include "win32/kovara/ksys_ansi_text.h"
#include "win32/kovara/ksys_dialog_support.h"
#include "win32/kovara/ksys_dialog_template.h"
#include "win32/kovara/ksys_message_box.h"

#include <commctrl.h>

namespace KSystem {

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KCustomDialog, NSLObject, KSystem::KProcedure)
NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KCustomDialog::Listener, NSLObject)

namespace {

// The template holds no items: the controls are made and placed at
// initialisation, and the layout replaces the size.
void WriteTemplate(KDialogTemplate &dialogTemplate)
{
    const KDialogTemplate::Font font = {8, FW_NORMAL, 0, DEFAULT_CHARSET, L"MS Shell Dlg"};
    dialogTemplate.Begin(true, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS, 0, 0,
                         0, 324, 113, nullptr, &font);
}

bool HasText(int nType)
{
    return nType == KCustomDialog::kindText || nType == KCustomDialog::kindEdit ||
           nType == KCustomDialog::kindButton || nType == KCustomDialog::kindGroupBox;
}

void SetWindowTextOf(HWND hWindow, const wchar_t *pwszText)
{
    // Windows gets an empty string when the conversion yields no text, so a null text clears the
    // control.
    KAnsiText text(pwszText);
    ::SetWindowTextA(hWindow, text.Get() != nullptr ? text.Get() : "");
}

} // namespace

// Items ------------------------------------------------------------------------

KCustomDialog::Item::Item(const ItemInfo &info)
    : ItemInfo(info), m_strName(info.m_pwszName), m_strText(info.m_pwszText), m_nId(0), m_hwnd(nullptr)
{
    // The base copy still points to the caller's strings; redirecting both pointers to the item's
    // own copies lets the caller's array go away.
    m_pwszName = m_strName.GetTerminatedText();
    m_pwszText = m_strText.GetTerminatedText();
}

void KCustomDialog::Item::SetText(const KString &strText)
{
    m_strText = strText;
    // The pointer must be taken again after each assignment, since the earlier one belongs to the
    // previous text.
    m_pwszText = m_strText.GetTerminatedText();
}

KCustomDialog::Listener::~Listener() {}

void KCustomDialog::Listener::OnInitDialog(KCustomDialog *) {}

bool KCustomDialog::Listener::OnClose(KCustomDialog *)
{
    // False lets RequestClose go on and end the dialog with 1; an override that returns true keeps
    // it open.
    return false;
}

// The dialog -------------------------------------------------------------------

KCustomDialog::KCustomDialog()
    : m_pListener(nullptr), m_bRunning(0), m_hDialog(nullptr), m_hOwner(nullptr), m_hFont(nullptr), m_nResult(1),
      m_nNextId(100), m_bInRadioGroup(0)
{
}

KCustomDialog::~KCustomDialog()
{
    m_arrayItems.RemoveAll();
    if (m_threadDialog.GetProcedure() != nullptr)
        m_threadDialog.Wait(-1);
    m_threadDialog.Close();
}

void KCustomDialog::SetItems(const ItemInfo *pItems, int nCount)
{
    // The old items go first, so a null array or a count of 0 leaves the dialog without items.
    m_arrayItems.RemoveAll();
    for (int i = 0; pItems != nullptr && i < nCount; ++i)
        m_arrayItems.Add(new Item(pItems[i]));
}

// Returns the code given to EndDialog, 1 when the dialog thread cannot be started, or -1 when the
// dialog cannot be made.
int KCustomDialog::DoModal(KovaraGL::KGLAbstractWindow *pWindow)
{
    m_hOwner = pWindow != nullptr ? GetWindowHandleOf(pWindow) : nullptr;
    const bool bOnWindowThread =
        m_hOwner != nullptr && ::GetWindowThreadProcessId(m_hOwner, nullptr) == ::GetCurrentThreadId();
    m_nResult = 1;
    // On the owner's own thread the dialog runs directly: its modal loop keeps serving the owner's
    // messages, which a blocking wait for another thread would not do. In other cases, also
    // without an owner, a separate thread runs Execute while this one waits.
    if (bOnWindowThread)
    {
        m_bRunning = 1;
        Execute();
        m_bRunning = 0;
    }
    else
    {
        if (m_threadDialog.Begin(this) != 0)
        {
            m_threadDialog.Close();
            return 1;
        }
        m_bRunning = 1;
        {
            const KOwnerLockRelease release(pWindow);
            m_threadDialog.Wait(-1);
        }
        m_bRunning = 0;
        __atomic_store_n(&m_hDialog, static_cast<HWND__ *>(nullptr), __ATOMIC_RELEASE);
        m_threadDialog.Close();
    }
    // WM_SETFONT does not pass ownership, so the font is deleted only after the windows are gone.
    // Setting it to null matters too, since the next WM_INITDIALOG creates and applies a font only
    // when none is held.
    if (m_hFont != nullptr)
    {
        ::DeleteObject(m_hFont);
        m_hFont = nullptr;
    }
    return m_nResult;
}

// Runs on whichever thread DoModal chose. The return value is always 0, and the outcome travels
// through m_nResult.
int KCustomDialog::Execute()
{
    DialogSupport::EnsureMessageQueue();
    // The progress bar's class must exist before a control of it is made.
    DialogSupport::RegisterCommonControls(ICC_PROGRESS_CLASS);
    HWND hOwner = m_hOwner != nullptr ? m_hOwner : GetFirstWindowHandle();
    KDialogTemplate dialogTemplate;
    WriteTemplate(dialogTemplate);
    // Stays -1 if the template is not valid, the same value DialogBoxIndirectParamW gives when it
    // fails to create the dialog.
    m_nResult = -1;
    if (dialogTemplate.IsValid())
        m_nResult = static_cast<int>(::DialogBoxIndirectParamW(
            ::GetModuleHandleW(nullptr), static_cast<const DLGTEMPLATE *>(dialogTemplate.GetTemplate()), hOwner,
            &DialogSupport::DialogProcedureOf<KCustomDialog>, reinterpret_cast<LPARAM>(this)));
    // The window no longer exists, so the handle is withdrawn; the release store pairs with
    // readers on other threads.
    __atomic_store_n(&m_hDialog, static_cast<HWND__ *>(nullptr), __ATOMIC_RELEASE);
    // The controls were destroyed with the dialog. Null handles make the setters change stored
    // values only and keep ReadItemValue from overwriting the final values.
    for (uint32_t i = 0; i < m_arrayItems.GetLength(); ++i)
        if (Item *pItem = m_arrayItems.GetAt(i))
            pItem->m_hwnd = nullptr;
    if (hOwner != nullptr)
        ::EnableWindow(hOwner, TRUE);
    return 0;
}

bool KCustomDialog::OnDialogMessage(HWND__ *hDialog, unsigned int nMessage, uintptr_t wParam, intptr_t lParam)
{
    switch (nMessage)
    {
    case WM_INITDIALOG:
        if (m_hFont == nullptr)
        {
            m_hFont = ::CreateFontW(14, 0, 0, 0, 0, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                    CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, L"MS UI Gothic");
            if (m_hFont != nullptr)
                ::SendMessageW(hDialog, WM_SETFONT, reinterpret_cast<WPARAM>(m_hFont), FALSE);
        }
        // The handle is published before the controls are built, so that code running during the
        // build can already reach the dialog.
        __atomic_store_n(&m_hDialog, hDialog, __ATOMIC_RELEASE);
        BuildItems();
        // Centring comes last because the layout replaces the template's size.
        DialogSupport::CentreDialog(hDialog);
        return true;
    case WM_COMMAND:
        // The Escape key arrives as IDCANCEL and so takes the same way out as the close box,
        // including the listener's chance to refuse.
        if (LOWORD(wParam) == IDCANCEL)
            RequestClose();
        else
            OnCommand(LOWORD(wParam), HIWORD(wParam));
        return true;
    case WM_CLOSE:
        RequestClose();
        return true;
    case WM_HSCROLL:
        // The position is a signed 16-bit value: -5 arrives as 65531, and the cast restores it.
        OnHScroll(LOWORD(wParam), static_cast<int16_t>(HIWORD(wParam)), reinterpret_cast<HWND>(lParam));
        return true;
    default:
        return false;
    }
}

void KCustomDialog::RequestClose()
{
    if (m_pListener != nullptr && m_pListener->OnClose(this))
        return;
    EndDialog(1);
}

// Finds the item by control id, reduces the notification to an event, offers that to the callback
// and, for a button, applies its end flag. Items without a control are passed over, as their id
// belongs to no window.
void KCustomDialog::OnCommand(int nId, int nNotification)
{
    Item *pItem = nullptr;
    for (uint32_t i = 0; i < m_arrayItems.GetLength() && pItem == nullptr; ++i)
    {
        Item *pCandidate = m_arrayItems.GetAt(i);
        if (pCandidate != nullptr && pCandidate->m_hwnd != nullptr && pCandidate->m_nId == nId)
            pItem = pCandidate;
    }
    if (pItem == nullptr)
        return;
    int nEvent = 0;
    switch (pItem->m_nType)
    {
    case kindButton:
        nEvent = eventClicked;
        break;
    case kindCheckBox:
    case kindRadioButton:
        nEvent = eventChanged;
        break;
    case kindEdit:
        // An edit field reports when it loses the focus, not at each keystroke.
        nEvent = nNotification == EN_KILLFOCUS ? eventChanged : 0;
        break;
    case kindComboBox:
        nEvent = nNotification == CBN_SELCHANGE ? eventChanged : 0;
        break;
    default:
        break;
    }
    if (nEvent == 0)
        return;
    if (pItem->m_pfnCallback != nullptr)
    {
        // Only this item is refreshed. A callback that needs the current state of other controls
        // has to call UpdateItemValues first.
        ReadItemValue(pItem);
        // True means handled and suppresses the button's end flag. After false the item is read
        // again below, so such a callback must not have replaced the items.
        if (pItem->m_pfnCallback(this, pItem, nEvent, pItem->m_nUserData))
            return;
    }
    if (pItem->m_nType != kindButton)
        return;
    switch (pItem->m_nFlags & flagEndMask)
    {
    case flagEndWith0:
        EndDialog(0);
        break;
    case flagEndWith1:
        EndDialog(1);
        break;
    case flagEndWith7:
        EndDialog(7);
        break;
    default:
        break;
    }
}

// Windows does not move the thumb of a scroll bar control by itself, so the new position is
// computed, limited to the item's range, stored and set here.
void KCustomDialog::OnHScroll(int nCode, int nPosition, HWND__ *hControl)
{
    Item *pItem = nullptr;
    for (uint32_t i = 0; i < m_arrayItems.GetLength() && pItem == nullptr; ++i)
    {
        Item *pCandidate = m_arrayItems.GetAt(i);
        if (pCandidate != nullptr && pCandidate->m_nType == kindScrollBar && pCandidate->m_hwnd != nullptr &&
            pCandidate->m_hwnd == hControl)
            pItem = pCandidate;
    }
    if (pItem == nullptr)
        return;
    // A page is a sixteenth of the range, rounded down. For 0 to 100 it is 6, so a page right from
    // 98 gives 104, which is then limited to 100.
    const int nPage = (pItem->m_nMaximum - pItem->m_nMinimum) >> 4;
    int nValue = pItem->m_nValue;
    switch (nCode)
    {
    case SB_LINELEFT:
        nValue -= 1;
        break;
    case SB_LINERIGHT:
        nValue += 1;
        break;
    case SB_PAGELEFT:
        nValue -= nPage;
        break;
    case SB_PAGERIGHT:
        nValue += nPage;
        break;
    case SB_THUMBPOSITION:
        nValue = static_cast<int16_t>(nPosition);
        break;
    case SB_LEFT:
        nValue = pItem->m_nMinimum;
        break;
    case SB_RIGHT:
        nValue = pItem->m_nMaximum;
        break;
    // Other codes, such as SB_THUMBTRACK during a drag, leave the value alone but still reach the
    // callback below.
    default:
        break;
    }
    if (nValue > pItem->m_nMaximum)
        nValue = pItem->m_nMaximum;
    if (nValue < pItem->m_nMinimum)
        nValue = pItem->m_nMinimum;
    pItem->m_nValue = nValue;
    ::SetScrollPos(pItem->m_hwnd, SB_CTL, nValue, TRUE);
    // The callback's result is ignored, as a scroll bar has no default action to suppress.
    if (pItem->m_pfnCallback != nullptr)
        pItem->m_pfnCallback(this, pItem, eventChanged, pItem->m_nUserData);
}

void KCustomDialog::ReadItemValue(Item *pItem)
{
    HWND hControl = pItem->m_hwnd;
    // Without a control the stored value stands, so this may be called at any time.
    if (hControl == nullptr)
        return;
    switch (pItem->m_nType)
    {
    case kindEdit:
        pItem->SetText(DialogSupport::GetItemTextAnsi(::GetParent(hControl), pItem->m_nId));
        break;
    case kindCheckBox:
    case kindRadioButton:
        // Only a full check counts as 1; an indeterminate box reads as 0.
        pItem->m_nValue = ::SendMessageW(hControl, BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0;
        break;
    case kindComboBox:
        // With nothing selected this is CB_ERR, -1.
        pItem->m_nValue = static_cast<int>(::SendMessageW(hControl, CB_GETCURSEL, 0, 0));
        break;
    default:
        break;
    }
}

void KCustomDialog::UpdateItemValues()
{
    for (uint32_t i = 0; i < m_arrayItems.GetLength(); ++i)
        if (Item *pItem = m_arrayItems.GetAt(i))
            ReadItemValue(pItem);
}

void KCustomDialog::EndDialog(int nCode)
{
    // The values are read while the controls still exist; after the modal loop returns there is
    // nothing left to read.
    UpdateItemValues();
    m_nResult = nCode;
    HWND hDialog = GetWindowHandle();
    if (hDialog != nullptr)
        ::EndDialog(hDialog, nCode);
}

// Values -----------------------------------------------------------------------

KCustomDialog::Item *KCustomDialog::FindItem(const wchar_t *pwszName)
{
    const KString strName(pwszName);
    // With duplicate names the first item in the list wins, and later ones cannot be reached by
    // name.
    for (uint32_t i = 0; i < m_arrayItems.GetLength(); ++i)
    {
        Item *pItem = m_arrayItems.GetAt(i);
        if (pItem != nullptr && pItem->m_strName.Compare(strName) == 0)
            return pItem;
    }
    return nullptr;
}

// A missing item also gives 0, so the result alone does not tell it from a stored 0.
int KCustomDialog::GetItemInteger(const wchar_t *pwszName)
{
    Item *pItem = FindItem(pwszName);
    if (pItem == nullptr)
        return 0;
    if (HasText(pItem->m_nType))
    {
        // The text is parsed as decimal at each call and the number is kept in m_nValue, replacing
        // what was there.
        pItem->m_nValue = static_cast<int>(pItem->m_strText.AsInteger(10));
        return pItem->m_nValue;
    }
    if (pItem->m_nType >= kindCheckBox && pItem->m_nType <= kindComboBox)
        return pItem->m_nValue;
    return 0;
}

const wchar_t *KCustomDialog::GetItemText(const wchar_t *pwszName)
{
    Item *pItem = FindItem(pwszName);
    if (pItem == nullptr || !HasText(pItem->m_nType))
        return nullptr;
    // The pointer belongs to the item's string, so it must not be kept across a text change or
    // SetItems.
    return pItem->m_strText.GetTerminatedText();
}

// The stored value changes first and the control follows only if it exists. These messages cause
// no click or selection notification, so the item's callback is not called.
void KCustomDialog::SetItemInteger(const wchar_t *pwszName, int nValue)
{
    Item *pItem = FindItem(pwszName);
    if (pItem == nullptr)
        return;
    HWND hControl = pItem->m_hwnd;
    switch (pItem->m_nType)
    {
    case kindCheckBox:
    case kindRadioButton:
        pItem->m_nValue = nValue != 0 ? 1 : 0;
        if (hControl != nullptr)
            ::SendMessageW(hControl, BM_SETCHECK, nValue != 0 ? BST_CHECKED : BST_UNCHECKED, 0);
        break;
    case kindProgress:
        pItem->m_nValue = nValue;
        if (hControl != nullptr)
            ::SendMessageW(hControl, PBM_SETPOS, nValue, 0);
        break;
    case kindScrollBar:
        pItem->m_nValue = nValue;
        if (hControl != nullptr)
            ::SetScrollPos(hControl, SB_CTL, nValue, TRUE);
        break;
    case kindComboBox:
        pItem->m_nValue = nValue;
        if (hControl != nullptr)
            ::SendMessageW(hControl, CB_SETCURSEL, nValue, 0);
        break;
    case kindText:
    case kindEdit:
    case kindButton:
    case kindGroupBox:
        pItem->m_nValue = nValue;
        // A text item shows the number itself: 42 becomes the text "42", which GetItemInteger
        // parses back.
        pItem->SetText(KString(static_cast<long long>(nValue), 0, 10));
        if (hControl != nullptr)
            SetWindowTextOf(hControl, pItem->m_pwszText);
        break;
    default:
        break;
    }
}

void KCustomDialog::SetItemText(const wchar_t *pwszName, const wchar_t *pwszText)
{
    Item *pItem = FindItem(pwszName);
    // The range test depends on the order of the kind enumerators; a kind inserted between these
    // two would be accepted here, though HasText would not know it.
    if (pItem == nullptr || pItem->m_nType < kindText || pItem->m_nType > kindGroupBox)
        return;
    pItem->SetText(KString(pwszText));
    if (pItem->m_hwnd != nullptr)
        SetWindowTextOf(pItem->m_hwnd, pItem->m_pwszText);
}

void KCustomDialog::EnableItem(const wchar_t *pwszName, bool bEnable)
{
    Item *pItem = FindItem(pwszName);
    // The state is not stored in the item, so a call made while the control does not exist has no
    // effect.
    if (pItem != nullptr && pItem->m_hwnd != nullptr)
        ::EnableWindow(pItem->m_hwnd, bEnable ? TRUE : FALSE);
}

int KCustomDialog::MessageBox(const wchar_t *pwszText, const wchar_t *pwszCaption, int nKind)
{
    // The dialog is the owner, so the box blocks it; while no dialog is up the handle is null.
    return ShowSystemMessageBox(pwszText, pwszCaption, nKind, GetWindowHandle());
}

} // namespace KSystem
