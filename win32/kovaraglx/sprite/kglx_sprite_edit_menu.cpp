// The edit's ways to the window and the system: the right-button edit menu
// tracked on the window sprite's window, and the left-button release that
// on a platform without a keyboard asks for the text in the system's own
// edit box, on a pooled thread.
#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "common/kovaraglx/sprite/kglx_sprite_edit.h"
#include "common/kovaraglx/sprite/kglx_sprite_edit_lock.h"
#include "win32/kovara/ksys_message_edit_box.h"
#include "win32/kovara/ksys_startup.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovara/ksys_thread.h"
#include "win32/kovaragl/window/kgl_window_menu.h"
#include "win32/kovaraglx/sprite/kglx_window_sprite.h"

#include <cstdint>
#include <cstring>

namespace KovaraGL {

namespace {

// The platform kind on which a tap asks for the text through the prompt.
constexpr uint32_t kPromptPlatform = 0x2000010;

int AskWithEditBox(KSystem::KString &strText, const wchar_t *pwszTitle, uint32_t nMode)
{
    return KSystem::MessageEditBox(strText, nullptr, pwszTitle, nMode, nullptr);
}

KGLSpriteEdit::PromptFunction g_pfnPrompt = &AskWithEditBox;
volatile uint32_t g_nRunningPrompts = 0;

// What a prompt's thread needs: the edit (the reference turns null when the
// edit goes), the lock the edit was guarded by, and copies of its text,
// name and mode.
struct PromptRequest
{
    KSystem::KSmartReference<KGLSpriteEdit> refEdit;
    KSystem::KSharableMutex *pLock;
    KSystem::KString strText;
    KSystem::KString strTitle;
    uint32_t nMode;
};

void RunPrompt(void *pArgument)
{
    PromptRequest *pRequest = static_cast<PromptRequest *>(pArgument);
    KSystem::KString strText(pRequest->strText);
    KGLSpriteEdit::PromptFunction pfnPrompt = __atomic_load_n(&g_pfnPrompt, __ATOMIC_ACQUIRE);
    if (pfnPrompt(strText, pRequest->strTitle.GetTerminatedText(), pRequest->nMode) == 0 &&
        pRequest->pLock != nullptr && pRequest->pLock->Wait(-1) == 0)
    {
        // The edit's destructor clears the reference under this lock.
        if (KGLSpriteEdit *pEdit = pRequest->refEdit.Get())
        {
            pEdit->FilterInput(strText);
            pEdit->SetText(strText.GetTerminatedText());
        }
        pRequest->pLock->Release();
    }
    delete pRequest;
    __atomic_sub_fetch(&g_nRunningPrompts, 1, __ATOMIC_ACQ_REL);
}

void PutRecord(uint8_t *p, uint64_t nFlags, const wchar_t *pwszText, const wchar_t *pwszCommand)
{
    std::memset(p, 0, KGLSpriteEdit::editMenuRecordSize);
    SavedBody::PutWord(p, (uint32_t)nFlags);
    SavedBody::PutWord(p + 4, (uint32_t)(nFlags >> 32));
    SavedBody::PutWord(p + 8, (uint32_t)(uintptr_t)pwszText);
    SavedBody::PutWord(p + 12, (uint32_t)(uintptr_t)pwszCommand);
}

} // namespace

KGLSpriteEdit::PromptFunction KGLSpriteEdit::SetPromptFunction(PromptFunction pfnPrompt)
{
    return __atomic_exchange_n(&g_pfnPrompt, pfnPrompt != nullptr ? pfnPrompt : &AskWithEditBox, __ATOMIC_ACQ_REL);
}

uint32_t KGLSpriteEdit::GetRunningPromptCount()
{
    return __atomic_load_n(&g_nRunningPrompts, __ATOMIC_ACQUIRE);
}

void KGLSpriteEdit::StartPrompt()
{
    KGLX_EDIT_LOCK();
    PromptRequest *pRequest = new PromptRequest;
    pRequest->refEdit = this;
    pRequest->pLock = GetLock();
    pRequest->strText = m_strText;
    pRequest->strTitle = m_strItemName;
    const uint32_t nFlags = m_style.nFlags;
    pRequest->nMode = ((nFlags & styleMultiLine) != 0 ? KSystem::KMessageEditBoxDialog::flagMultiLine : 0) +
                      ((nFlags & styleNumber) != 0 ? KSystem::KMessageEditBoxDialog::flagNumber : 0);
    if ((nFlags & stylePassword) != 0)
        pRequest->nMode |= KSystem::KMessageEditBoxDialog::flagPassword;
    __atomic_add_fetch(&g_nRunningPrompts, 1, __ATOMIC_ACQ_REL);
    if (KSystem::KThread::BeginStockThread(&RunPrompt, pRequest) == nullptr)
    {
        // No thread: the job never runs.
        delete pRequest;
        __atomic_sub_fetch(&g_nRunningPrompts, 1, __ATOMIC_ACQ_REL);
    }
}

bool KGLSpriteEdit::OnLButtonUp(double, double, uint64_t)
{
    KGLX_EDIT_LOCK();
    if (m_bDragging == 0)
        return false;
    ReleaseMouseCapture();
    m_bDragging = 0;
    if (m_bMoved != 0 || KSystem::g_infoPlatform.m_dwPlatform != kPromptPlatform)
    {
        SetKeyFocus();
        return false;
    }
    StartPrompt();
    return false;
}

//
// The edit menu
//

void KGLSpriteEdit::BuildEditMenu(uint8_t *pRecords)
{
    if (pRecords == nullptr)
        return;
    KGLX_EDIT_LOCK();
    const bool bCut = CanCut();
    const bool bCopy = CanCopy();
    const bool bPaste = CanPaste();
    const bool bUndo = CanUndo();
    const bool bRedo = CanRedo();
    const uint64_t off = KGLWindowMenu::itemGrayed;
    const struct
    {
        uint64_t nFlags;
        const wchar_t *pwszText;
        const wchar_t *pwszCommand;
    } kItems[editMenuItemCount] = {
        {bCut ? 0 : off, L"切り取り\tCtrl+X", L"ID_EDIT_CUT"},
        {bCopy ? 0 : off, L"コピー\tCtrl+C", L"ID_EDIT_COPY"},
        {bPaste ? 0 : off, L"貼り付け\tCtrl+V", L"ID_EDIT_PASTE"},
        {bCut ? 0 : off, L"削除\tDel", L"ID_EDIT_CLEAR"},
        {0, L"全て選択\tCtrl+A", L"ID_EDIT_SELECT_ALL"},
        {KGLWindowMenu::itemSeparator, nullptr, nullptr},
        {bUndo ? 0 : off, L"元に戻す\tCtrl+Z", L"ID_EDIT_UNDO"},
        {bRedo ? 0 : off, L"やり直し\tCtrl+Y", L"ID_EDIT_REDO"},
    };
    for (uint32_t i = 0; i < editMenuItemCount; ++i)
        PutRecord(pRecords + i * editMenuRecordSize, kItems[i].nFlags, kItems[i].pwszText, kItems[i].pwszCommand);
}

bool KGLSpriteEdit::OnRButtonUp(double x, double y, uint64_t)
{
    KGLX_EDIT_LOCK();
    K2DVector point(x, y);
    KGLWindowSprite *pWindow = KGLWindowSprite::FindWindowSprite(this, &point);
    if (pWindow == nullptr)
        return false;
    KGLWindowMenu *pMenu = new KGLWindowMenu;
    delete m_pContextMenu;
    m_pContextMenu = pMenu;
    uint8_t records[editMenuItemCount * editMenuRecordSize];
    BuildEditMenu(records);
    pMenu->CreatePopupMenu(records, (int)editMenuItemCount);
    pMenu->ShowPopupMenu(pWindow, point.x, point.y);
    m_bContextMenu = true;
    SetKeyFocus();
    return true;
}

} // namespace KovaraGL
