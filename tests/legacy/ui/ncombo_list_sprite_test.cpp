// The combo list sprite through synthesised clicks and its parts' reports:
// the drop-down list of type 2 opened by a click on its text and closed by
// a chosen line, type 0 always open, the drop button toggling the list, the
// text edit's reports passed on, the focus report, and creations that fail.
#include "legacy/ui/ncombo_list_sprite.h"
#include "tests/legacy/ui/text_edit_test_support.h"
#include "tests/legacy/ui/ui_list_view_record.h"
#include "tests/legacy/ui/ui_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using uitest::Notice;
using uitest::RecordingParent;

// A combo list 100 x 80 of the given type: a text 16 high, a 16 x 16 drop
// button when asked, and a list of the lines "alpha", "beta", "gamma".
struct ComboRecord
{
    NGL_COMBO_LIST_STYLE record;
    std::vector<NGL_IMAGE_INFO *> owned;
    NGL_IMAGE_INFO *Make(int32_t w, int32_t h, uint32_t color)
    {
        NGL_IMAGE_INFO *p = uitest::PatternImage(0x4000001, w, h, [color](int32_t, int32_t) { return color; });
        owned.push_back(p);
        return p;
    }
    ComboRecord(int32_t type, bool button)
    {
        std::memset(&record, 0, sizeof(record));
        record.m_nType = type;
        record.m_dwFlags = NGL_COMBO_LIST_STYLE::flagEdit | NGL_COMBO_LIST_STYLE::flagList;
        record.m_nWidth = 100;
        record.m_nHeight = 80;
        record.m_edit = edittest::EditRecord(0, 0, 0);
        record.m_edit.m_pFrameMiddle = Make(4, 16, 0xFF101010u);
        record.m_list = uitest::ListRecord(0, 0, 0, 16);
        if (button)
        {
            record.m_dwFlags |= NGL_COMBO_LIST_STYLE::flagButton;
            record.m_button.m_nType = NButtonSprite::typePush;
            record.m_button.m_nWidth = 16;
            record.m_button.m_nHeight = 16;
            record.m_button.m_pImage[0] = Make(16, 16, 0xFF808080u);
            for (NGL_TEXT_STYLE &t : record.m_button.m_textStyle)
                t = uitest::BoxStyle(nullptr, NGL_RECT{0, 0, 15, 15});
        }
    }
    ~ComboRecord()
    {
        for (NGL_IMAGE_INFO *p : owned)
            nglReleaseImageBuffer(p);
    }
};

class LegacyComboListTest : public uitest::BoxFontTest
{
protected:
    NComboListSprite *Add(RecordingParent &parent, const NGL_COMBO_LIST_STYLE &record)
    {
        NComboListSprite *combo = new NComboListSprite;
        EXPECT_EQ(NSL_RESULT_SUCCESS, combo->Create(record));
        parent.AddNamedChild(L"combo", combo);
        combo->SetVisible(true);
        if (NListViewSprite *list = combo->GetList())
            for (const wchar_t *text : {L"alpha", L"beta", L"gamma"})
                list->InsertItem(text, static_cast<int32_t>(list->GetLineCount()), 0, -1);
        return combo;
    }
};

TEST_F(LegacyComboListTest, DropListOpensOnItsTextAndTakesAChosenLine)
{
    ComboRecord r(NComboListSprite::typeDropList, true);
    RecordingParent parent;
    NComboListSprite *combo = Add(parent, r.record);
    // The parts and their places: text 84 wide, button after it, the list
    // under the text.
    ASSERT_NE(nullptr, combo->GetList());
    EXPECT_EQ(84, combo->GetEdit()->GetWidth());
    EXPECT_EQ(84, combo->GetButton()->GetPosition().x);
    EXPECT_EQ(16, combo->GetList()->GetPosition().y);
    EXPECT_EQ(64, combo->GetList()->GetHeight());
    EXPECT_FALSE(combo->IsDropped());
    EXPECT_FALSE(combo->GetList()->IsVisible());
    EXPECT_FALSE(combo->GetEdit()->IsInputEnabled());
    // A click on the text opens the list and is consumed.
    EXPECT_TRUE(combo->OnLButtonDown(0, 5, 5));
    EXPECT_TRUE(combo->IsDropped());
    EXPECT_TRUE(combo->GetList()->IsVisible());
    // A click on the second line fills the text and closes the list.
    combo->OnLButtonDown(0, 5, 16 + 16 + 5);
    combo->OnLButtonUp(0, 5, 16 + 16 + 5);
    EXPECT_EQ(std::wstring(L"beta"), std::wstring(static_cast<const wchar_t *>(combo->GetText())));
    EXPECT_FALSE(combo->IsDropped());
    // The drop button toggles the list through the parts' reports.
    combo->OnMouseMove(0, 90, 5);
    combo->OnLButtonDown(0, 90, 5);
    combo->OnLButtonUp(0, 90, 5);
    EXPECT_TRUE(combo->IsDropped());
    combo->OnLButtonDown(0, 90, 5);
    combo->OnLButtonUp(0, 90, 5);
    EXPECT_FALSE(combo->IsDropped());
    // The filled text was reported as the combo list's, then the focus loss;
    // no report of a part reached the parent under the part's name.
    combo->OnKillFocus();
    ASSERT_FALSE(parent.m_notices.empty());
    EXPECT_EQ((Notice{combo, 0, 0}), parent.m_notices.front());
    EXPECT_EQ((Notice{combo, 1, 0}), parent.m_notices.back());
    for (const Notice &n : parent.m_notices)
        EXPECT_EQ(combo, n.sender);
}

TEST_F(LegacyComboListTest, ComboListShowsItsListAndPassesTextReportsOn)
{
    ComboRecord r(NComboListSprite::typeComboList, false);
    RecordingParent parent;
    NComboListSprite *combo = Add(parent, r.record);
    // Without a button the list starts under the text.
    EXPECT_EQ(100, combo->GetEdit()->GetWidth());
    EXPECT_EQ(16, combo->GetList()->GetPosition().y);
    EXPECT_TRUE(combo->IsDropped());
    EXPECT_TRUE(combo->GetEdit()->IsInputEnabled());
    combo->OnLButtonDown(0, 5, 5);
    combo->OnLButtonUp(0, 5, 5);
    EXPECT_TRUE(combo->IsDropped());
    // The text edit's reports go on with the combo list as sender (its own
    // focus loss among them); the combo list's focus loss keeps type 0 open.
    combo->GetEdit()->NotifyParent(combo->GetEdit(), 0, 0, 0, false);
    combo->NotifyParent(combo->GetEdit(), 4, 0, 0, false);
    combo->OnKillFocus();
    EXPECT_TRUE(combo->IsDropped());
    EXPECT_EQ((std::vector<Notice>{{combo, 0, 0}, {combo, 4, 0}, {combo, 1, 0}, {combo, 1, 0}}), parent.m_notices);
    // A chosen line fills the text and leaves the list open.
    combo->OnLButtonDown(0, 5, 16 + 32 + 5);
    EXPECT_EQ(std::wstring(L"gamma"), std::wstring(static_cast<const wchar_t *>(combo->GetText())));
    EXPECT_TRUE(combo->IsDropped());
}

TEST_F(LegacyComboListTest, FailingCreations)
{
    ComboRecord r(NComboListSprite::typeDropDown, true);
    NComboListSprite combo;
    r.record.m_dwFlags &= ~NGL_COMBO_LIST_STYLE::flagEdit;
    EXPECT_EQ(NSL_RESULT_FAILED, combo.Create(r.record));
    // A list that cannot be made (no width left beside the scroll bar) ends
    // the creation with 0; the text and the button stay.
    r.record.m_dwFlags |= NGL_COMBO_LIST_STYLE::flagEdit | NGL_COMBO_LIST_STYLE::flagScrollBar;
    r.record.m_scrollBar.m_nWidth = 120;
    EXPECT_EQ(NSL_RESULT_SUCCESS, combo.Create(r.record));
    EXPECT_NE(nullptr, combo.GetEdit());
    EXPECT_NE(nullptr, combo.GetButton());
    EXPECT_EQ(nullptr, combo.GetScrollBar());
    EXPECT_EQ(3u, combo.GetChildCount());
    // A button that cannot be made fails it.
    r.record.m_button.m_nWidth = -1;
    EXPECT_EQ(NSL_RESULT_FAILED, combo.Create(r.record));
}

} // namespace
