// The scroll bar sprite through synthesised mouse, wheel and timer calls and
// a recording parent: thumb placement, points to positions, column presses,
// the wheel, arrows held on a scripted clock, the drag states, targets kept
// in step both ways, products past 32 bits and images of no side.
#include "legacy/ui/nbutton_sprite_seams.h"
#include "legacy/ui/nlist_view_sprite.h"
#include "legacy/ui/nscroll_bar_sprite.h"
#include "legacy/ui/ntext_edit_sprite.h"
#include "tests/legacy/ui/text_edit_test_support.h"
#include "tests/legacy/ui/ui_list_view_record.h"
#include "tests/legacy/ui/ui_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using uitest::Notice;
using uitest::RecordingParent;

// Pictures of a horizontal bar: a 10 x 10 thumb per state, a 5 x 10 column
// and a 110 x 10 progress picture, arrows of 10 x 10.
struct Pictures
{
    std::vector<NGL_IMAGE_INFO *> owned;
    NGL_IMAGE_INFO *Make(int32_t w, int32_t h, uint32_t color)
    {
        NGL_IMAGE_INFO *p = uitest::PatternImage(0x4000001, w, h, [color](int32_t, int32_t) { return color; });
        owned.push_back(p);
        return p;
    }
    ~Pictures()
    {
        for (NGL_IMAGE_INFO *p : owned)
            nglReleaseImageBuffer(p);
    }
};

// A horizontal bar over a track of `track` pixels at bar x `xBar`; arrows
// only when `arrows` (up at 0, down after the track).
NGL_SCROLL_BAR_STYLE BarRecord(Pictures &pictures, int32_t track, bool arrows)
{
    NGL_SCROLL_BAR_STYLE record;
    std::memset(&record, 0, sizeof(record));
    record.m_bHorizontal = 1;
    record.m_nHeight = 10;
    record.m_upButton.m_nType = NButtonSprite::typeNone;
    record.m_downButton.m_nType = NButtonSprite::typeNone;
    if (arrows)
    {
        for (NGL_BUTTON_STYLE *b : {&record.m_upButton, &record.m_downButton})
        {
            b->m_nType = NButtonSprite::typePush;
            b->m_nWidth = 10;
            b->m_nHeight = 10;
            b->m_pImage[0] = pictures.Make(10, 10, 0xFF808080u);
            for (NGL_TEXT_STYLE &t : b->m_textStyle)
                t = uitest::BoxStyle(nullptr, NGL_RECT{0, 0, 9, 9});
        }
        record.m_xBar = 10;
        record.m_xDownButton = 10 + track;
    }
    record.m_nWidth = record.m_xBar + track + (arrows ? 10 : 0);
    record.m_nTrackLength = track;
    for (int s = 0; s < 4; ++s)
        record.m_pThumb[s] = pictures.Make(10, 10, 0xFF000010u + uint32_t(s));
    record.m_pColumn[0] = pictures.Make(5, 10, 0xFF204060u);
    record.m_pProgress[0] = pictures.Make(track, 10, 0xFF00FF00u);
    return record;
}

class LegacyScrollBarTest : public uitest::ScriptedClockTest
{
protected:
    // A bar made and added to the parent at (0, 0).
    NScrollBarSprite *Add(RecordingParent &parent, const NGL_SCROLL_BAR_STYLE &record, int32_t range)
    {
        NScrollBarSprite *bar = new NScrollBarSprite;
        EXPECT_EQ(NSL_RESULT_SUCCESS, bar->Create(record));
        parent.AddNamedChild(L"bar", bar);
        bar->SetVisible(true);
        bar->SetRange(range);
        return bar;
    }
    static std::vector<Notice> Codes(const RecordingParent &parent, uint32_t code)
    {
        std::vector<Notice> out;
        for (const Notice &n : parent.m_notices)
            if (n.param1 == code)
                out.push_back(n);
        return out;
    }
};

TEST_F(LegacyScrollBarTest, ThumbPlacesPointsAndProgress)
{
    Pictures pictures;
    RecordingParent parent;
    NScrollBarSprite *bar = Add(parent, BarRecord(pictures, 110, false), 10);
    EXPECT_EQ(100, bar->GetTravel());
    const struct
    {
        int32_t pos;
        int32_t thumbX;
        int32_t progressWidth;
    } places[] = {{0, 0, 1}, {5, 50, 55}, {10, 100, 110}, {-3, 0, 1}, {11, 100, 110}};
    for (const auto &c : places)
    {
        bar->SetPos(c.pos);
        EXPECT_EQ(c.thumbX, bar->GetThumb().GetPosition().x) << c.pos;
        EXPECT_EQ(c.progressWidth, bar->GetProgress().GetWidth()) << c.pos;
    }
    // Halves round up: 24 gives c = 4, 25 gives c = 5.
    const int32_t points[][2] = {{24, 2}, {25, 3}, {0, 0}, {100, 10}, {-20, -2}};
    for (const auto &p : points)
        EXPECT_EQ(p[1], bar->PosFromPoint(p[0], 5)) << p[0];
    // A thumb as long as the track travels 1.
    NScrollBarSprite shortBar;
    ASSERT_EQ(NSL_RESULT_SUCCESS, shortBar.Create(BarRecord(pictures, 10, false)));
    EXPECT_EQ(1, shortBar.GetTravel());
    // Range 0: disabled pictures, no progress.
    bar->SetRange(0);
    EXPECT_EQ(bar->GetThumbImage(3).GetImageInfo(), bar->GetThumb().GetImageInfo());
    EXPECT_EQ(0, bar->GetPos());
}

TEST_F(LegacyScrollBarTest, ColumnPressesAndTheWheel)
{
    Pictures pictures;
    RecordingParent parent;
    NScrollBarSprite *bar = Add(parent, BarRecord(pictures, 110, false), 100);
    // The column press centres the thumb (x - 5) as far as the clamp allows.
    EXPECT_TRUE(bar->OnLButtonDown(0, 60, 5));
    EXPECT_EQ(55, bar->GetPos());
    EXPECT_EQ(55, bar->GetThumb().GetPosition().x);
    EXPECT_TRUE(bar->OnLButtonDown(0, 109, 5));
    EXPECT_EQ(100, bar->GetPos());
    EXPECT_EQ((std::vector<Notice>{{bar, 3, 55}, {bar, 3, 100}}), parent.m_notices);
    parent.m_notices.clear();
    // The wheel with page 32: back, forward, half a notch; at 0 moving back
    // still reports.
    bar->SetPos(50);
    const int32_t wheel[][2] = {{120, 18}, {-120, 50}, {60, 34}, {120, 2}, {120, 0}, {120, 0}};
    for (const auto &w : wheel)
    {
        EXPECT_TRUE(bar->OnMouseWheel(0, w[0], 5, 5));
        EXPECT_EQ(w[1], bar->GetPos());
    }
    EXPECT_EQ(6u, Codes(parent, 0).size());
    EXPECT_EQ((Notice{bar, 0, 0}), parent.m_notices.back());
    // The cursor, by name or "IDC_FOCUS"; a "bar" command sets range and
    // position.
    EXPECT_TRUE(bar->OnSetCursor(5, 5));
    bar->SetCursorName(L"IDC_HAND");
    EXPECT_TRUE(bar->OnSetCursor(5, 5));
    EXPECT_EQ((std::vector<std::wstring>{L"IDC_FOCUS", L"IDC_HAND"}), parent.m_cursors);
    NDescription command;
    ASSERT_TRUE(uitest::ParseXml("<command><bar range=\"40\" pos=\"50\"/></command>", command));
    bar->LoadStyle(command.GetContentAt(0));
    EXPECT_EQ(40, bar->GetRange());
    EXPECT_EQ(40, bar->GetPos());
    // Range 0: a press on the thumb starts no drag.
    bar->SetRange(0);
    EXPECT_TRUE(bar->OnLButtonDown(0, 2, 5));
    EXPECT_EQ(NScrollBarSprite::dragNone, bar->GetDrag());
}

TEST_F(LegacyScrollBarTest, DragStates)
{
    Pictures pictures;
    RecordingParent parent;
    NScrollBarSprite *bar = Add(parent, BarRecord(pictures, 110, false), 100);
    // 0 -> 1 onto the thumb (with the enter report), 1 -> 0 off it.
    bar->OnMouseMove(0, 3, 5);
    EXPECT_EQ(NScrollBarSprite::dragOver, bar->GetDrag());
    EXPECT_TRUE(bar->IsHot());
    EXPECT_EQ(bar->GetThumbImage(1).GetImageInfo(), bar->GetThumb().GetImageInfo());
    bar->OnMouseMove(0, 50, 5);
    EXPECT_EQ(NScrollBarSprite::dragNone, bar->GetDrag());
    EXPECT_EQ(1u, Codes(parent, 6).size());
    // 1 -> 2 on a press; a move drags with code 4; the release on the thumb
    // gives 1 and code 5.
    bar->OnMouseMove(0, 3, 5);
    bar->OnLButtonDown(0, 3, 5);
    EXPECT_EQ(NScrollBarSprite::dragTracking, bar->GetDrag());
    EXPECT_EQ(bar, parent.GetCaptureChild());
    EXPECT_EQ(bar->GetThumbImage(2).GetImageInfo(), bar->GetThumb().GetImageInfo());
    bar->OnMouseMove(0, 43, 5);
    EXPECT_EQ(40, bar->GetPos());
    bar->OnMouseMove(0, 43, 5);
    EXPECT_EQ(1u, Codes(parent, 4).size());
    bar->OnLButtonUp(0, 43, 5);
    EXPECT_EQ(NScrollBarSprite::dragOver, bar->GetDrag());
    EXPECT_EQ((std::vector<Notice>{{bar, 5, 40}}), Codes(parent, 5));
    EXPECT_EQ(nullptr, parent.GetCaptureChild());
    // 2 -> 0 on a release off the thumb.
    bar->OnLButtonDown(0, 43, 5);
    bar->OnLButtonUp(0, 100, 5);
    EXPECT_EQ(NScrollBarSprite::dragNone, bar->GetDrag());
    // 2 -> 0 when the capture chain ends elsewhere and when the pointer
    // leaves (with the leave report).
    bar->OnLButtonDown(0, 43, 5);
    parent.ReleaseCapture(nullptr);
    EXPECT_EQ(NScrollBarSprite::dragNone, bar->GetDrag());
    bar->OnLButtonDown(0, 43, 5);
    bar->OnMouseLeave(0, 300, 300);
    EXPECT_EQ(NScrollBarSprite::dragNone, bar->GetDrag());
    EXPECT_FALSE(bar->IsHot());
    EXPECT_EQ(1u, Codes(parent, 7).size());
}

TEST_F(LegacyScrollBarTest, ArrowsHeldOnTheClock)
{
    Pictures pictures;
    RecordingParent parent;
    NScrollBarSprite *bar = Add(parent, BarRecord(pictures, 100, true), 1000);
    ASSERT_NE(nullptr, bar->FindChildByName(L"ID_PREV"));
    EXPECT_EQ(10, bar->GetColumn().GetPosition().x);
    // Nothing on the press; steps at 1200, 1400, 1600 and one on release.
    bar->OnLButtonDown(0, 115, 5);
    EXPECT_TRUE(Codes(parent, 1).empty());
    std::vector<uint32_t> times;
    for (m_now = 100; m_now <= 1700; m_now += 100)
    {
        const size_t before = Codes(parent, 1).size();
        bar->OnTimerEvent(1);
        if (Codes(parent, 1).size() != before)
            times.push_back(m_now);
    }
    EXPECT_EQ((std::vector<uint32_t>{1200, 1400, 1600}), times);
    bar->OnLButtonUp(0, 115, 5);
    EXPECT_EQ((std::vector<Notice>{{bar, 1, 32}, {bar, 1, 64}, {bar, 1, 96}, {bar, 1, 128}}), Codes(parent, 1));
    // The up arrow steps back; moving off ends the press without a step.
    bar->OnLButtonDown(0, 5, 5);
    bar->OnLButtonUp(0, 5, 5);
    EXPECT_EQ(96, bar->GetPos());
    const size_t steps = Codes(parent, 1).size();
    m_now = 5000;
    bar->OnMouseMove(0, 5, 5);
    bar->OnLButtonDown(0, 5, 5);
    bar->OnMouseMove(0, 60, 5);
    for (m_now = 5100; m_now <= 7000; m_now += 100)
        bar->OnTimerEvent(1);
    bar->OnLButtonUp(0, 60, 5);
    EXPECT_EQ(steps, Codes(parent, 1).size());
    // Range 0: the arrows do not respond.
    bar->SetRange(0);
    bar->OnLButtonDown(0, 115, 5);
    bar->OnLButtonUp(0, 115, 5);
    EXPECT_EQ(steps, Codes(parent, 1).size());

    // An up button of type 5 leaves no "ID_PREV"; the bar place stays.
    NGL_SCROLL_BAR_STYLE record = BarRecord(pictures, 100, true);
    record.m_upButton.m_nType = NButtonSprite::typeNone;
    NScrollBarSprite noUp;
    ASSERT_EQ(NSL_RESULT_SUCCESS, noUp.Create(record));
    EXPECT_EQ(nullptr, noUp.FindChildByName(L"ID_PREV"));
    EXPECT_NE(nullptr, noUp.FindChildByName(L"ID_NEXT"));
    EXPECT_EQ(10, noUp.GetColumn().GetPosition().x);
}

TEST_F(LegacyScrollBarTest, TargetsKeptInStep)
{
    Pictures pictures;
    RecordingParent parent;
    // A list of 20 lines shown 4 at a time.
    NListViewSprite *list = new NListViewSprite;
    ASSERT_EQ(NSL_RESULT_SUCCESS, list->Create(uitest::ListRecord(0, 80, 64, 16)));
    for (int i = 0; i < 20; ++i)
        list->InsertItem(std::to_wstring(i).c_str(), i, 0, -1);
    parent.AddNamedChild(L"list", list);
    NGL_SCROLL_BAR_STYLE record = BarRecord(pictures, 110, false);
    record.m_bHorizontal = 0;
    record.m_nWidth = 10;
    record.m_nHeight = 110;
    NScrollBarSprite *bar = Add(parent, record, 0);
    list->SetVScrollPos(3);
    bar->SetTarget(list);
    EXPECT_EQ(list->GetVScrollRange(), bar->GetRange());
    EXPECT_GT(bar->GetRange(), 0);
    EXPECT_EQ(3, bar->GetPos());
    bar->SetPos(7);
    EXPECT_EQ(7, list->GetVScrollPos());
    list->SetVScrollPos(1);
    bar->SyncFromTarget();
    EXPECT_EQ(1, bar->GetPos());

    // A text edit has no scroll operations of its own: as a target it
    // gives range 0 and the bar is disabled.
    NTextEditSprite *edit = new NTextEditSprite;
    ASSERT_EQ(NSL_RESULT_SUCCESS, edit->Create(edittest::EditRecord(1, 80, 32)));
    edit->SetAllText(L"a\nb\nc\nd\ne\nf");
    parent.AddNamedChild(L"edit", edit);
    bar->SetTarget(edit);
    EXPECT_EQ(0, bar->GetRange());
    EXPECT_EQ(bar->GetThumbImage(3).GetImageInfo(), bar->GetThumb().GetImageInfo());
    // A static text of six 16-pixel lines in a 32-pixel window: 64 rows.
    NStaticTextSprite *text = new NStaticTextSprite;
    ASSERT_EQ(NSL_RESULT_SUCCESS,
              text->CreateText(uitest::BoxStyle(L"a\nb\nc\nd\ne\nf", NGL_RECT{0, 0, 79, 31}), 80, 32));
    parent.AddNamedChild(L"text", text);
    bar->SetTarget(text);
    EXPECT_EQ(64, bar->GetRange());
    bar->SetPos(40);
    EXPECT_EQ(40, text->GetVScrollPos());
    text->SetVScrollPos(16);
    bar->SyncFromTarget();
    EXPECT_EQ(16, bar->GetPos());
}

// Products of a range of 2^30, against Python's integer arithmetic of the
// same formulas: c = d * r * 2 // t, (c + 1) // 2; (w - 1) * p // r;
// p - delta * page // 120 (truncated toward zero).
TEST_F(LegacyScrollBarTest, LargeRangesKeepTheirProducts)
{
    Pictures pictures;
    RecordingParent parent;
    NScrollBarSprite *bar = Add(parent, BarRecord(pictures, 110, false), 1 << 30);
    const int32_t points[][2] = {{50, 536870912}, {1, 10737418}, {99, 1063004406}, {100, 1073741824}};
    for (const auto &p : points)
        EXPECT_EQ(p[1], bar->PosFromPoint(p[0], 5)) << p[0];
    const int32_t progress[][2] = {{536870912, 55}, {1073741823, 109}, {10737418, 2}};
    for (const auto &p : progress)
    {
        bar->SetPos(p[0]);
        EXPECT_EQ(p[1], bar->GetProgress().GetWidth()) << p[0];
    }
    bar->SetPos(1 << 29);
    EXPECT_EQ(50, bar->GetThumb().GetPosition().x);
    bar->SetPage(1 << 28);
    bar->OnMouseWheel(0, 120, 5, 5);
    EXPECT_EQ(268435456, bar->GetPos());
    bar->OnMouseWheel(0, -120, 5, 5);
    bar->OnMouseWheel(0, -120, 5, 5);
    EXPECT_EQ(805306368, bar->GetPos());
}

// Column, thumb and progress images with a side of 0 are taken as missing:
// the creation ends (the column's repeat would never advance) and a thumb
// of no side fails like a missing one.
TEST_F(LegacyScrollBarTest, ImagesOfNoSide)
{
    Pictures pictures;
    uint32_t pixels[10] = {};
    NGL_IMAGE_INFO flat{};
    flat.headerSize = NGL_IMAGE_VIEW_HEADER_SIZE;
    flat.format = 0x4000001;
    flat.pixels = reinterpret_cast<uint8_t *>(pixels);
    flat.width = 0;
    flat.height = 10;
    flat.bitsPerPixel = 32;
    flat.bytesPerLine = 4;
    NGL_SCROLL_BAR_STYLE record = BarRecord(pictures, 110, false);
    NGL_IMAGE_INFO *column = record.m_pColumn[0];
    record.m_pColumn[0] = &flat;
    record.m_pColumn[1] = column;
    record.m_pProgress[0] = &flat;
    NScrollBarSprite bar;
    ASSERT_EQ(NSL_RESULT_SUCCESS, bar.Create(record));
    // The normal column is left as created; the focus one repeats its image.
    EXPECT_EQ(110, bar.GetColumnImage(0).GetWidth());
    EXPECT_EQ(0u, bar.GetColumnImage(0).GetPixel(7, 5));
    EXPECT_EQ(0xFF204060u, bar.GetColumnImage(1).GetPixel(107, 5));
    EXPECT_EQ(nullptr, bar.GetProgressImage(0).GetImageInfo());
    record.m_pThumb[0] = &flat;
    NScrollBarSprite noThumb;
    EXPECT_EQ(nslResultFromText(NScrollBarSprite::NoThumbMessage()), noThumb.Create(record));
}

} // namespace
