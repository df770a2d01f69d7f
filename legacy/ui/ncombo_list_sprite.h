// NComboListSprite: a text edit with an optional drop button and a
// drop-down made of a list view, an optional frame behind it and an
// optional scroll bar.  Type 0 always shows its list, type 1 has an
// editable text and a list that drops down, type 2 a drop-down list whose
// text cannot be typed.  The parts report to the combo list, which opens
// and closes the list, fills the text from a clicked line and passes the
// text edit's reports on as its own.
#pragma once

#include "legacy/sprite/nsprite_interface.h"
#include "legacy/ui/nbutton_sprite.h"
#include "legacy/ui/nlist_view_sprite.h"
#include "legacy/ui/nscroll_bar_sprite.h"
#include "legacy/ui/nstatic_frame_sprite.h"
#include "legacy/ui/ntext_edit_sprite.h"

#include <cstdint>

// The creation record (filled from a "combo_list" style); the combo list
// writes the sizes of its parts into the part records while it builds them.
struct NGL_COMBO_LIST_STYLE
{
    enum : uint32_t
    {
        flagEdit = 0x01,
        flagButton = 0x02,
        flagFrame = 0x04,
        flagList = 0x08,
        flagScrollBar = 0x10,
    };
    int32_t m_nType;
    uint32_t m_dwFlags;
    int32_t m_nWidth;
    int32_t m_nHeight;
    NGL_TEXT_EDIT_STYLE m_edit;
    NGL_BUTTON_STYLE m_button;
    NGL_FRAME_PIECES m_frame;
    NGL_LIST_VIEW_STYLE m_list;
    NGL_SCROLL_BAR_STYLE m_scrollBar;
};

class NSL_EXPORT NComboListSprite : public NSpriteInterface
{
    NSL_DECLARE_RUNTIME_CLASS(NComboListSprite)

public:
    enum : int32_t
    {
        typeComboList = 0,
        typeDropDown = 1,
        typeDropList = 2,
    };
    enum : uint32_t
    {
        notifyKillFocus = 1,
    };

    NComboListSprite();
    virtual ~NComboListSprite();

    // NSpriteInterface.
    NWideString GetText() override;
    void SetText(const wchar_t *pszText) override;
    void SetFontFace(const wchar_t *pszFace) override;
    bool OnLButtonDown(uint32_t nFlags, int32_t x, int32_t y) override;
    // Reports of the parts go to OnChildNotify; the combo list's own (and
    // those without a sender) go up unchanged.
    void NotifyParent(NSpriteInterface *pSender, uint32_t nParam1, uint32_t nParam2, int32_t nPriority,
                      bool flagReplace) override;
    NSLResult LoadStyle(NDescription *pDescription) override;
    void OnKillFocus() override;

    // 0; 1 without the text edit flag or when the text edit or the button
    // cannot be built; failures of the drop-down's parts end it early with 0.
    NSLResult Create(const NGL_COMBO_LIST_STYLE &record);
    void ShowList(bool flagShow);
    virtual void OnChildNotify(NSpriteInterface *pSender, uint32_t nCode, uint32_t nIndex);

    bool IsDropped() const { return m_bDropped != 0; }
    const NGL_COMBO_LIST_STYLE &GetRecord() const { return m_record; }
    NTextEditSprite *GetEdit() const { return m_pEdit; }
    NButtonSprite *GetButton() const { return m_pButton; }
    NStaticFrameSprite *GetFrame() const { return m_pFrame; }
    NListViewSprite *GetList() const { return m_pList; }
    NScrollBarSprite *GetScrollBar() const { return m_pScrollBar; }

protected:
    // Builds the drop-down's parts below the text; false at the first part
    // that fails.
    bool CreateDropDown(int32_t m);

    NGL_COMBO_LIST_STYLE m_record;
    NTextEditSprite *m_pEdit;
    NButtonSprite *m_pButton;
    NStaticFrameSprite *m_pFrame;
    NListViewSprite *m_pList;
    NScrollBarSprite *m_pScrollBar;
    uint8_t m_bDropped;
};
