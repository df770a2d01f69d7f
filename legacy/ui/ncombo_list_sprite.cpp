/*
 * Builds a combo box from child sprites: a text edit, and by the record's flags a button, a list,
 * a frame and a scroll bar. Create copies the record and works out the children's sizes in that
 * copy; ShowList then shows or hides the drop-down parts together. Children report through
 * NotifyParent, which hands them to OnChildNotify, where the button toggles the list, a clicked
 * line fills the edit, and the edit's own messages go up under the combo's name.
 */
#include "legacy/ui/ncombo_list_sprite.h"

#include "legacy/image/ngl_image.h"
#include "legacy/sprite/nimage_sprite.h"
#include "legacy/ui/nstatic_text_sprite.h"

#include <algorithm>
#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(NComboListSprite, NSpriteInterface)

NComboListSprite::NComboListSprite()
    : m_pEdit(nullptr), m_pButton(nullptr), m_pFrame(nullptr), m_pList(nullptr), m_pScrollBar(nullptr), m_bDropped(0)
{
    // OnLButtonDown and OnKillFocus read the type from this record, possibly before Create has
    // filled it.
    std::memset(&m_record, 0, sizeof(m_record));
    m_dwBasicFlags |= basicTabStop;
}

NComboListSprite::~NComboListSprite() = default;

NSLResult NComboListSprite::Create(const NGL_COMBO_LIST_STYLE &record)
{
    // The pointers below refer to these children, so they are cleared together. If the record then
    // lacks flagEdit, the combo is left empty.
    RemoveAllChildren();
    m_pEdit = nullptr;
    m_pButton = nullptr;
    m_pFrame = nullptr;
    m_pList = nullptr;
    m_pScrollBar = nullptr;
    m_bDropped = 0;
    if ((record.m_dwFlags & NGL_COMBO_LIST_STYLE::flagEdit) == 0)
        return NSL_RESULT_FAILED;
    m_record = record;
    NSpriteServer::DeleteImage();
    if (!NStaticTextSprite::ImageSizeAllowed(record.m_nWidth, record.m_nHeight) ||
        CreateImage(NImageSprite::formatAlpha, record.m_nWidth, record.m_nHeight, 32, 0) == nullptr)
        return NSL_RESULT_FAILED;

    const bool bButton = (record.m_dwFlags & NGL_COMBO_LIST_STYLE::flagButton) != 0;
    // Sizes are written to the copy, not the caller's record. A width of 200 with a button of 20
    // leaves 180 for the edit, and the button is later placed at x 180.
    m_record.m_edit.m_nWidth = record.m_nWidth - (bButton ? record.m_button.m_nWidth : 0);
    const NGL_IMAGE_INFO *pMiddle = record.m_edit.m_pFrameMiddle;
    // The edit is as high as the middle piece of its frame, or 0 without one.
    m_record.m_edit.m_nHeight = pMiddle != nullptr ? pMiddle->height : 0;
    m_pEdit = new NTextEditSprite;
    // Added to the tree before its Create, so when that fails the edit is already a child, and the
    // next Create removes it with the others.
    AddChild(0, m_pEdit);
    if (m_pEdit->Create(m_record.m_edit) != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    m_pEdit->SetVisible(true);

    if (bButton)
    {
        m_pButton = new NButtonSprite;
        AddChild(0, m_pButton);
        if (m_pButton->Create(m_record.m_button) != NSL_RESULT_SUCCESS)
            return NSL_RESULT_FAILED;
        m_pButton->SetPosition(m_record.m_edit.m_nWidth, 0);
        m_pButton->SetVisible(true);
    }

    // Without a button the drop-down starts under the text.
    const int32_t m =
        bButton ? std::min(m_record.m_button.m_nHeight, m_record.m_edit.m_nHeight) : m_record.m_edit.m_nHeight;
    // With a button of 24, an edit of 20 and a total height of 120, m is 20 and the drop-down gets
    // the remaining 100. With no height left there is no drop-down. What CreateDropDown returns
    // does not affect the result of Create.
    if (m < record.m_nHeight && (record.m_dwFlags & NGL_COMBO_LIST_STYLE::flagList) != 0)
        CreateDropDown(m);

    // A typeComboList starts open. A typeDropList has its edit disabled, so the text cannot be
    // typed over and a click on it opens the list instead.
    if (record.m_nType == typeComboList)
        ShowList(true);
    else if (record.m_nType == typeDropList)
        m_pEdit->EnableInput(false);
    return NSL_RESULT_SUCCESS;
}

// The list comes first because the frame and the scroll bar take their sizes from it. On a failure
// the parts not yet made stay null, which ShowList allows for. Visibility is left to ShowList.
bool NComboListSprite::CreateDropDown(int32_t m)
{
    const bool bScrollBar = (m_record.m_dwFlags & NGL_COMBO_LIST_STYLE::flagScrollBar) != 0;
    NGL_LIST_VIEW_STYLE &list = m_record.m_list;
    list.m_nHeight = m_record.m_nHeight - m;
    list.m_nWidth = m_record.m_nWidth - (bScrollBar ? m_record.m_scrollBar.m_nWidth : 0);
    m_pList = new NListViewSprite;
    AddChild(0, m_pList);
    if (m_pList->Create(list) != NSL_RESULT_SUCCESS)
        return false;
    m_pList->SetPosition(0, m);

    if ((m_record.m_dwFlags & NGL_COMBO_LIST_STYLE::flagFrame) != 0)
    {
        m_pFrame = new NStaticFrameSprite;
        AddChild(1, m_pFrame);
        // The frame covers the list only; the scroll bar stands to its right.
        if (m_pFrame->CreateFrame(m_record.m_frame, list.m_nWidth, list.m_nHeight) != NSL_RESULT_SUCCESS)
            return false;
        m_pFrame->SetPosition(0, m);
    }

    if (bScrollBar)
    {
        // A vertical bar as long as the list, its down arrow at the end.
        NGL_SCROLL_BAR_STYLE &bar = m_record.m_scrollBar;
        bar.m_nHeight = list.m_nHeight;
        // With a height of 100 and arrow buttons of 16, the down button sits at 84 and the track
        // between the buttons is 84 - 16 = 68.
        bar.m_yDownButton = bar.m_nHeight - bar.m_downButton.m_nHeight;
        bar.m_nTrackLength = bar.m_yDownButton - bar.m_upButton.m_nHeight;
        m_pScrollBar = new NScrollBarSprite;
        AddChild(0, m_pScrollBar);
        if (m_pScrollBar->Create(bar) != NSL_RESULT_SUCCESS)
            return false;
        m_pScrollBar->SetPosition(list.m_nWidth, m);
        m_pScrollBar->SetTarget(m_pList);
    }
    return true;
}

void NComboListSprite::ShowList(bool flagShow)
{
    NSprite *const parts[3] = {m_pFrame, m_pList, m_pScrollBar};
    for (NSprite *pPart : parts)
        if (pPart != nullptr)
            pPart->SetVisible(flagShow);
    // Recorded even when no part exists, since the button's toggle goes by this flag alone.
    m_bDropped = flagShow ? 1 : 0;
}

NWideString NComboListSprite::GetText()
{
    return m_pEdit != nullptr ? m_pEdit->GetText() : NWideString();
}

void NComboListSprite::SetText(const wchar_t *pszText)
{
    if (m_pEdit != nullptr)
        m_pEdit->SetText(pszText);
}

// The button is not told and keeps the font of its own style.
void NComboListSprite::SetFontFace(const wchar_t *pszFace)
{
    if (m_pEdit != nullptr)
        m_pEdit->SetFontFace(pszFace);
    if (m_pList != nullptr)
        m_pList->SetFontFace(pszFace);
}

bool NComboListSprite::OnLButtonDown(uint32_t nFlags, int32_t x, int32_t y)
{
    // A disabled text edit takes no hits of its own, so its rectangle
    // decides whether the click fell on the text.
    const NGL_POINT local = ParentToLocal(x, y);
    // Child rectangles are relative to the combo, hence the converted point. The right and bottom
    // edges count as inside.
    NGL_RECT rect;
    if (m_pEdit != nullptr && m_pEdit->IsDrawable() && m_pEdit->GetRect(rect) != nullptr && local.x >= rect.left &&
        local.x <= rect.right && local.y >= rect.top && local.y <= rect.bottom)
    {
        // A click on a disabled edit only ever opens the list; closing it is left to the button, a
        // chosen line or the loss of focus.
        if (!m_pEdit->IsInputEnabled())
        {
            ShowList(true);
            return true;
        }
        if (m_record.m_nType == typeDropDown || m_record.m_nType == typeDropList)
            ShowList(false);
    }
    return NSpriteInterface::OnLButtonDown(nFlags, x, y);
}

// Children call this on their parent, so it is where their messages are caught. Only the combo's
// own messages, or those without a sender, go on to the base class; priority and replace flag are
// dropped for a child.
void NComboListSprite::NotifyParent(NSpriteInterface *pSender, uint32_t nParam1, uint32_t nParam2, int32_t nPriority,
                                    bool flagReplace)
{
    if (pSender == this || pSender == nullptr)
        NSpriteInterface::NotifyParent(pSender, nParam1, nParam2, nPriority, flagReplace);
    else
        OnChildNotify(pSender, nParam1, nParam2);
}

NSLResult NComboListSprite::LoadStyle(NDescription *pDescription)
{
    return NSpriteInterface::LoadStyle(pDescription);
}

void NComboListSprite::OnKillFocus()
{
    NSpriteInterface::OnKillFocus();
    if (m_record.m_nType == typeDropDown || m_record.m_nType == typeDropList)
        ShowList(false);
    // Sent after the list is closed, so the parent's handler finds the combo in its final state.
    NSpriteInterface::NotifyParent(this, notifyKillFocus, 0, 0, false);
}

void NComboListSprite::OnChildNotify(NSpriteInterface *pSender, uint32_t nCode, uint32_t nIndex)
{
    if (pSender == nullptr)
        return;
    if (pSender == this)
    {
        if (nCode == 0)
            NSpriteInterface::NotifyParent(this, nCode, nIndex, 0, false);
    }
    else if (pSender == m_pEdit)
    {
        // The code and index pass unchanged, but the combo becomes the sender, so the parent need
        // not know the edit.
        NSpriteInterface::NotifyParent(this, nCode, nIndex, 0, false);
    }
    else if (pSender == m_pButton)
    {
        ShowList(m_bDropped == 0);
    }
    else if (pSender == m_pList && nCode == NListViewSprite::notifyClick)
    {
        // nIndex is the clicked line. A missing line or first cell empties the text instead of
        // keeping the old one.
        const NListViewSprite::NLine *pLine = m_pList->GetLine(static_cast<int32_t>(nIndex));
        const NWideString *pCell = pLine != nullptr ? pLine->GetCell(0) : nullptr;
        if (m_pEdit != nullptr)
            m_pEdit->SetText(pCell != nullptr ? static_cast<const wchar_t *>(*pCell) : L"");
        // A typeComboList stays open after a choice.
        if (m_record.m_nType == typeDropDown || m_record.m_nType == typeDropList)
            ShowList(false);
    }
}
