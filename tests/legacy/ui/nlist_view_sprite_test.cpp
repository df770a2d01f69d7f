// The list view sprite: the mouse, wheel, key and focus rules as a table of
// cases with a recording parent, the cut of cell texts, sorting, the
// geometry of lines of mixed heights, the line index of InsertItem, the
// rectangles a hot-line change redraws and the lines drawn in their styles.
#include "legacy/ui/nlist_view_sprite.h"
#include "tests/legacy/ui/ui_list_view_record.h"
#include "tests/legacy/ui/ui_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using uitest::BoxFontTest;
using uitest::Notice;
using uitest::PixelAt;
using uitest::RecordingParent;

const uint32_t *const kBack = uitest::kListBack;
using uitest::ListRecord;

// A parent that also logs the rectangles its children invalidate.
class InvalidationParent : public RecordingParent
{
public:
    bool InvalidateChild(NSprite *pChild, const NGL_RECT *pRect) override
    {
        m_rects.push_back(pRect != nullptr ? *pRect : NGL_RECT{-1, -1, -1, -1});
        return RecordingParent::InvalidateChild(pChild, pRect);
    }
    std::vector<NGL_RECT> m_rects;
};

bool SameRect(const NGL_RECT &a, const NGL_RECT &b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// A list of n lines "line i" of 16 pixels in a 100 x 100 sprite, owned by
// the parent.
NListViewSprite *AddList(RecordingParent &parent, int32_t n, bool multi)
{
    NListViewSprite *list = new NListViewSprite;
    EXPECT_EQ(0, list->Create(ListRecord(multi ? 1 : 0, 100, 100, 16)));
    parent.AddNamedChild(L"list", list);
    list->SetVisible(true);
    for (int32_t i = 0; i < n; ++i)
        list->InsertItem((L"line " + std::to_wstring(i)).c_str(), i, 0, -1);
    return list;
}

std::vector<int32_t> Selected(const NListViewSprite &list)
{
    std::vector<int32_t> lines;
    for (int32_t i = list.GetNextSelected(0); i >= 0; i = list.GetNextSelected(i + 1))
        lines.push_back(i);
    return lines;
}

int32_t YOf(int32_t line)
{
    return line * 16 + 3;
}

TEST_F(BoxFontTest, LegacyListViewInputCases)
{
    const uint32_t shift = 0x04;
    const uint32_t ctrl = 0x08;
    const uint32_t minus = static_cast<uint32_t>(-1);
    struct Case
    {
        const char *name;
        bool multi;
        int32_t lines;
        // Steps before the notices are collected, then the steps checked.
        std::function<void(NListViewSprite &)> before;
        std::function<void(NListViewSprite &)> act;
        std::vector<std::pair<uint32_t, uint32_t>> notices;
        std::vector<int32_t> selected;
        int32_t hot;
        int32_t top;
    };
    const Case cases[] = {
        {"click below the last line clears, code 0 with -1, no code 2",
         false,
         3,
         [](NListViewSprite &l) { l.OnLButtonDown(0, 5, YOf(1)); },
         [](NListViewSprite &l) { l.OnLButtonDown(0, 5, YOf(5)); },
         {{0, minus}},
         {},
         -1,
         0},
        {"click below the last line with nothing selected reports nothing",
         false,
         3,
         [](NListViewSprite &) {},
         [](NListViewSprite &l) { l.OnLButtonDown(0, 5, YOf(5)); },
         {},
         {},
         -1,
         0},
        {"plain click selects only the line",
         true,
         5,
         [](NListViewSprite &l) {
             l.OnLButtonDown(0, 5, YOf(1));
             l.OnLButtonDown(ctrl, 5, YOf(3));
         },
         [](NListViewSprite &l) { l.OnLButtonDown(0, 5, YOf(2)); },
         {{0, 2}, {2, 2}},
         {2},
         2,
         0},
        {"ctrl-click on a selected line unselects it, codes 0 then 2",
         true,
         5,
         [](NListViewSprite &l) {
             l.OnLButtonDown(0, 5, YOf(1));
             l.OnLButtonDown(ctrl, 5, YOf(3));
         },
         [](NListViewSprite &l) { l.OnLButtonDown(ctrl, 5, YOf(3)); },
         {{0, 3}, {2, 3}},
         {1},
         3,
         0},
        {"shift-click from anchor 7 adds 5 to 7 and keeps 2 to 4",
         true,
         10,
         [](NListViewSprite &l) {
             l.OnLButtonDown(0, 5, YOf(2));
             l.OnLButtonDown(shift, 5, YOf(4));
             // Ctrl twice on 7 leaves it unselected with the anchor there;
             // 7 lies below the view, so its y is taken from the top line.
             l.SetVScrollPos(3);
             l.OnLButtonDown(ctrl, 5, YOf(4));
             l.OnLButtonDown(ctrl, 5, YOf(4));
             l.SetVScrollPos(0);
         },
         [](NListViewSprite &l) { l.OnLButtonDown(shift, 5, YOf(5)); },
         {{0, 5}, {2, 5}},
         {2, 3, 4, 5, 6, 7},
         5,
         0},
        {"shift-click without an anchor selects only the line",
         true,
         5,
         [](NListViewSprite &) {},
         [](NListViewSprite &l) { l.OnLButtonDown(shift, 5, YOf(3)); },
         {{0, 3}, {2, 3}},
         {3},
         3,
         0},
        {"single selection ignores ctrl",
         false,
         5,
         [](NListViewSprite &l) { l.OnLButtonDown(0, 5, YOf(1)); },
         [](NListViewSprite &l) { l.OnLButtonDown(ctrl, 5, YOf(3)); },
         {{0, 3}, {2, 3}},
         {3},
         3,
         0},
        {"down without a hot line makes line 0 hot",
         false,
         10,
         [](NListViewSprite &) {},
         [](NListViewSprite &l) { EXPECT_TRUE(l.OnKeyMessage(nullptr, 0x100, VK_DOWN, 0)); },
         {},
         {},
         0,
         0},
        {"up without a hot line makes the last line hot and scrolls it in",
         false,
         10,
         [](NListViewSprite &) {},
         [](NListViewSprite &l) { EXPECT_TRUE(l.OnKeyMessage(nullptr, 0x100, VK_UP, 0)); },
         {},
         {},
         9,
         4},
        {"down past the last line does nothing; other keys are taken",
         false,
         3,
         [](NListViewSprite &l) { l.OnMouseMove(0, 5, YOf(2)); },
         [](NListViewSprite &l) {
             EXPECT_TRUE(l.OnKeyMessage(nullptr, 0x100, VK_DOWN, 0));
             EXPECT_TRUE(l.OnKeyMessage(nullptr, 0x100, 'A', 0));
         },
         {},
         {},
         2,
         0},
        {"space selects the hot line",
         false,
         3,
         [](NListViewSprite &l) { l.OnMouseMove(0, 5, YOf(1)); },
         [](NListViewSprite &l) { EXPECT_TRUE(l.OnKeyMessage(nullptr, 0x100, VK_SPACE, 0)); },
         {{0, 1}},
         {1},
         1,
         0},
        {"a forward notch moves the view down the list",
         false,
         10,
         [](NListViewSprite &) {},
         [](NListViewSprite &l) { EXPECT_TRUE(l.OnMouseWheel(0, 120, 5, 5)); },
         {},
         {},
         -1,
         1},
        {"a backward notch moves it up, the delta a signed 16-bit value",
         false,
         10,
         [](NListViewSprite &l) { l.SetVScrollPos(5); },
         [](NListViewSprite &l) { EXPECT_TRUE(l.OnMouseWheel(0, 0x1FF10, 5, 5)); },
         {},
         {},
         -1,
         3},
        {"SetVScrollPos(100) of 10 lines gives 9",
         false,
         10,
         [](NListViewSprite &) {},
         [](NListViewSprite &l) { l.SetVScrollPos(100); },
         {},
         {},
         -1,
         9},
        {"SetVScrollPos(100) of an empty list gives 0",
         false,
         0,
         [](NListViewSprite &) {},
         [](NListViewSprite &l) { l.SetVScrollPos(100); },
         {},
         {},
         -1,
         0},
        {"double click reports code 3 for a line only",
         false,
         3,
         [](NListViewSprite &) {},
         [](NListViewSprite &l) {
             EXPECT_TRUE(l.OnLButtonDblClk(0, 5, YOf(2)));
             EXPECT_TRUE(l.OnLButtonDblClk(0, 5, YOf(7)));
         },
         {{3, 2}},
         {},
         -1,
         0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        RecordingParent parent;
        NListViewSprite *list = AddList(parent, c.lines, c.multi);
        c.before(*list);
        parent.m_notices.clear();
        c.act(*list);
        std::vector<Notice> expected;
        for (const auto &n : c.notices)
            expected.push_back(Notice{list, n.first, n.second});
        EXPECT_EQ(expected, parent.m_notices);
        EXPECT_EQ(c.selected, Selected(*list));
        EXPECT_EQ(c.hot, list->GetHotLine());
        EXPECT_EQ(c.top, list->GetVScrollPos());
        // Only the hot line carries bit 0.
        for (int32_t i = 0; i < static_cast<int32_t>(list->GetLineCount()); ++i)
            EXPECT_EQ(i == c.hot, (list->GetLine(i)->m_dwState & 1) != 0) << i;
    }
}

TEST_F(BoxFontTest, LegacyListViewFocusAndHover)
{
    RecordingParent parent;
    NListViewSprite *list = AddList(parent, 4, false);
    // A click makes the line hot and the anchor and gives the list the focus.
    list->OnLButtonDown(0, 5, YOf(2));
    EXPECT_EQ(list, parent.GetFocus());
    EXPECT_EQ(2, list->GetAnchorLine());
    EXPECT_EQ(3u, list->GetLine(2)->m_dwState);
    // Losing the focus and the pointer drops bit 0; the hot index stays.
    list->OnKillFocus();
    EXPECT_EQ(2u, list->GetLine(2)->m_dwState);
    list->OnSetFocus();
    EXPECT_EQ(3u, list->GetLine(2)->m_dwState);
    list->OnMouseLeave(0, 0, 0);
    EXPECT_EQ(2u, list->GetLine(2)->m_dwState);
    EXPECT_EQ(2, list->GetHotLine());
    // Moving below the last line stores -1.
    list->OnMouseMove(0, 5, YOf(1));
    EXPECT_EQ(1u, list->GetLine(1)->m_dwState);
    list->OnMouseMove(0, 5, YOf(9));
    EXPECT_EQ(-1, list->GetHotLine());
    EXPECT_EQ(0u, list->GetLine(1)->m_dwState);
    EXPECT_TRUE(list->IsHitPoint(99, 99));
    EXPECT_FALSE(list->IsHitPoint(100, 5));
    EXPECT_EQ(NSpriteInterface::basicTabStop, list->GetBasicFlags() & NSpriteInterface::basicTabStop);
}

TEST_F(BoxFontTest, LegacyListViewThroughItsParent)
{
    // The parent routes points in its own coordinates: the list at (20, 30)
    // sees them in its own.
    RecordingParent parent;
    NListViewSprite *list = AddList(parent, 10, true);
    list->SetPosition(20, 30);
    EXPECT_TRUE(parent.OnLButtonDown(0, 25, 30 + YOf(1)));
    EXPECT_EQ(std::vector<int32_t>{1}, Selected(*list));
    EXPECT_EQ(list, parent.GetFocus());
    EXPECT_FALSE(parent.OnLButtonDown(0, 125, 30 + YOf(1)));
    EXPECT_TRUE(parent.OnLButtonDblClk(0, 25, 30 + YOf(3)));
    EXPECT_EQ((Notice{list, 3, 3}), parent.m_notices.back());
    EXPECT_TRUE(parent.OnMouseWheel(0, 240, 25, 40));
    EXPECT_EQ(2, list->GetVScrollPos());
    // Keys reach the focused list: down from the hot line 1.
    EXPECT_TRUE(parent.OnKeyMessage(nullptr, 0x100, VK_DOWN, 0));
    EXPECT_EQ(2, list->GetHotLine());
    parent.OnMouseMove(0, 25, 30 + YOf(0));
    EXPECT_EQ(2, list->GetHotLine()); // line 2 is the top line now
    parent.OnMouseMove(0, 25, 30 + YOf(1));
    EXPECT_EQ(3, list->GetHotLine());
}

TEST_F(BoxFontTest, LegacyListViewCellCut)
{
    NListViewSprite list;
    ASSERT_EQ(0, list.Create(ListRecord(0, 100, 100, 16)));
    // Box advances: 8 for ASCII, 16 for others.
    const struct
    {
        const wchar_t *text;
        int32_t room;
        int32_t kept;
    } cases[] = {
        {L"abcdef", 48, 6}, {L"abcdef", 47, 4},  {L"abcdef", 30, 3},     {L"abcdef", 8, 1},
        {L"abcdef", 7, 0},  {L"ab\ncd", 100, 2}, {L"\nab", 100, 0},      {L"あいう", 40, 1},
        {L"aあbい", 25, 2}, {L"a", 3, 0},        {L"abcdefghij", 79, 8},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.kept, list.FitCellLength(0, c.text, c.room)) << c.room;

    // Drawn: the cut text in a narrow second column, only its first line.
    list.SetColumnWidth(0, 40);
    list.SetColumnWidth(1, 30);
    EXPECT_EQ(40, list.GetColumnX(1));
    EXPECT_EQ(70, list.GetColumnX(5));
    EXPECT_EQ(0, list.GetColumnX(-1));
    list.SetColumnWidth(1024, 5);
    EXPECT_EQ(2u, list.GetColumnCount());
    ASSERT_EQ(0, list.InsertItem(L"x", 0, 0, -1));
    ASSERT_EQ(0, list.InsertItem(L"abcdef", 0, 1, -1));
    ASSERT_EQ(1, list.InsertItem(L"x", 1, 0, -1));
    list.SetItemText(1, 1, L"ab\ncd");
    list.Compose();
    const NGL_IMAGE_INFO *p = list.GetImageInfo();
    // Line 0: boxes of a, b, c at 40, 48, 56 (one pixel in), nothing at 64.
    for (int32_t k = 0; k < 3; ++k)
        EXPECT_NE(kBack[0], PixelAt(p, 40 + 8 * k + 2, 8) & 0xFFFFFF) << k;
    EXPECT_EQ(kBack[0], PixelAt(p, 64 + 2, 8) & 0xFFFFFF);
    // Line 1: a and b, no more.
    EXPECT_NE(kBack[0], PixelAt(p, 48 + 2, 16 + 8) & 0xFFFFFF);
    EXPECT_EQ(kBack[0], PixelAt(p, 56 + 2, 16 + 8) & 0xFFFFFF);
}

TEST_F(BoxFontTest, LegacyListViewSortAndCells)
{
    NListViewSprite list;
    ASSERT_EQ(0, list.Create(ListRecord(0, 100, 100, 16)));
    // Column 1 the key (line 1 has none), column 0 the line's name.
    const wchar_t *keys[] = {L"b", nullptr, L"a", L"b", L"", L"\xFF21", L"B"};
    for (int32_t i = 0; i < 7; ++i)
    {
        ASSERT_EQ(i, list.InsertItem(std::to_wstring(i).c_str(), i, 0, -1));
        if (keys[i] != nullptr)
            list.SetItemText(i, 1, keys[i]);
    }
    auto order = [&] {
        std::wstring names;
        for (int32_t i = 0; i < 7; ++i)
            names += list.GetItemText(i);
        return names;
    };
    // Least to greatest: no cell, "", "B", "a", "b", "b", U+FF21 (equal keys
    // in the exchange procedure's order), then back.
    list.SortItems(-1, 1);
    EXPECT_EQ(std::wstring(L"1462035"), order());
    list.SortItems(1, 1);
    EXPECT_EQ(std::wstring(L"5302641"), order());
    // By the names.
    list.SortItems(-1, 0);
    EXPECT_EQ(std::wstring(L"0123456"), order());

    // Cells: InsertItem moves cells right from the column; a column past
    // the cells leaves missing cells before it; the first cell's text.
    NListViewSprite::NLine *line = list.GetLine(0);
    ASSERT_EQ(0, list.InsertItem(L"new", 0, 0, 4));
    EXPECT_EQ(4, line->m_iImage);
    EXPECT_EQ(std::wstring(L"new"), list.GetItemText(0));
    EXPECT_EQ(std::wstring(L"0"), static_cast<const wchar_t *>(*line->GetCell(1)));
    ASSERT_EQ(0, list.InsertItem(L"far", 0, 6, -1));
    EXPECT_EQ(7u, line->m_cells.GetSize());
    EXPECT_EQ(nullptr, line->GetCell(5));
    EXPECT_EQ(-1, list.InsertItem(L"x", 0, 1024, -1));
    list.SetItemText(0, 1024, L"x");
    list.SetItemText(99, 0, L"x");
    EXPECT_EQ(7u, line->m_cells.GetSize());
    EXPECT_EQ(nullptr, list.GetItemText(99));
    EXPECT_EQ(nullptr, list.GetItemText(-1));
}

TEST_F(BoxFontTest, LegacyListViewInsertItemIndex)
{
    // A line index past the count appends at the count; a negative index
    // inserts nothing.  Drawing, selection and sorting then meet only
    // real lines.
    NListViewSprite list;
    ASSERT_EQ(0, list.Create(ListRecord(1, 100, 100, 16)));
    EXPECT_EQ(0, list.InsertItem(L"a", 0, 0, -1));
    EXPECT_EQ(1, list.InsertItem(L"b", 100, 0, -1));
    EXPECT_EQ(2u, list.GetLineCount());
    EXPECT_EQ(2, list.InsertItem(L"c", 0x7FFFFFFF, 0, -1));
    EXPECT_EQ(-1, list.InsertItem(L"d", -1, 0, -1));
    EXPECT_EQ(-1, list.InsertItem(L"d", -100, 0, -1));
    ASSERT_EQ(3u, list.GetLineCount());
    for (int32_t i = 0; i < 3; ++i)
        ASSERT_NE(nullptr, list.GetLine(i)) << i;
    EXPECT_EQ(std::wstring(L"c"), list.GetItemText(2));
    // Inserting before an existing line moves the others down.
    EXPECT_EQ(0, list.InsertLine(0, new NListViewSprite::NLine));
    EXPECT_EQ(4, list.InsertLine(50, new NListViewSprite::NLine));
    EXPECT_EQ(-1, list.InsertLine(-3, new NListViewSprite::NLine));
    EXPECT_EQ(5u, list.GetLineCount());
    EXPECT_EQ(std::wstring(L"a"), list.GetItemText(1));
    list.SortItems(1, 0);
    list.SelectOnly(2);
    EXPECT_EQ(1, list.GetSelectedCount());
    list.Compose();
    EXPECT_EQ(5, list.GetVScrollRange());
}

TEST_F(BoxFontTest, LegacyListViewGeometry)
{
    // Heights 0 (the default, 10), 5, 20, -3 (default), 30, 10, 10.
    NListViewSprite list;
    ASSERT_EQ(0, list.Create(ListRecord(0, 50, 60, 10)));
    const int32_t heights[] = {0, 5, 20, -3, 30, 10, 10};
    for (int32_t i = 0; i < 7; ++i)
    {
        list.InsertItem(L"x", i, 0, -1);
        list.GetLine(i)->m_nHeight = heights[i];
    }
    const struct
    {
        int32_t y;
        int32_t line;
    } ys[] = {{-5, 0}, {0, 0},  {9, 0},  {10, 1}, {14, 1}, {15, 2},  {34, 2},   {35, 3},
              {44, 3}, {45, 4}, {74, 4}, {75, 5}, {94, 6}, {95, -1}, {1000, -1}};
    for (const auto &c : ys)
        EXPECT_EQ(c.line, list.LineFromY(c.y)) << c.y;
    // Inclusive rectangles, one line each; empty once the lines above fill
    // the 60 rows, above the top line and past the last.
    const struct
    {
        int32_t line;
        NGL_RECT rect;
    } rects[] = {{0, {0, 0, 49, 9}},   {1, {0, 10, 49, 14}}, {2, {0, 15, 49, 34}}, {3, {0, 35, 49, 44}},
                 {4, {0, 45, 49, 74}}, {5, {0, 0, -1, -1}},  {7, {0, 0, -1, -1}},  {-1, {0, 0, -1, -1}}};
    for (const auto &c : rects)
        EXPECT_TRUE(SameRect(c.rect, list.LineRect(c.line))) << c.line;
    list.SetVScrollPos(2);
    EXPECT_EQ(2, list.LineFromY(0));
    EXPECT_EQ(5, list.LineFromY(60));
    EXPECT_TRUE(SameRect(NGL_RECT{0, 0, -1, -1}, list.LineRect(1)));
    EXPECT_TRUE(SameRect(NGL_RECT{0, 30, 49, 59}, list.LineRect(4)));
    EXPECT_TRUE(SameRect(NGL_RECT{0, 0, -1, -1}, list.LineRect(5)));

    // EnsureVisible by the default height: V = 60 / 10 = 6.
    list.EnsureVisible(1);
    EXPECT_EQ(1, list.GetVScrollPos());
    list.EnsureVisible(6);
    EXPECT_EQ(1, list.GetVScrollPos());
    list.EnsureVisible(7);
    EXPECT_EQ(2, list.GetVScrollPos());
    list.SetVScrollPos(0);
    list.EnsureVisible(6);
    EXPECT_EQ(1, list.GetVScrollPos());

    // A default height of 0 counts as 1 everywhere.
    NListViewSprite zero;
    ASSERT_EQ(0, zero.Create(ListRecord(0, 50, 4, 0)));
    for (int32_t i = 0; i < 8; ++i)
        zero.InsertItem(L"x", i, 0, -1);
    EXPECT_EQ(3, zero.LineFromY(3));
    EXPECT_TRUE(SameRect(NGL_RECT{0, 2, 49, 2}, zero.LineRect(2)));
    zero.EnsureVisible(7);
    EXPECT_EQ(4, zero.GetVScrollPos());
    zero.Compose();
    EXPECT_EQ(kBack[0], PixelAt(zero.GetImageInfo(), 0, 3) & 0xFFFFFF);

    // A list lower than one default line still shows the line it scrolls to.
    NListViewSprite low;
    ASSERT_EQ(0, low.Create(ListRecord(0, 50, 10, 16)));
    for (int32_t i = 0; i < 8; ++i)
        low.InsertItem(L"x", i, 0, -1);
    low.EnsureVisible(3);
    EXPECT_EQ(3, low.GetVScrollPos());
    low.EnsureVisible(3);
    EXPECT_EQ(3, low.GetVScrollPos());

    // The horizontal range: the columns' sum less the image width.
    EXPECT_EQ(0, list.GetHScrollRange());
    list.SetColumnWidth(1, 80);
    EXPECT_EQ(80, list.GetHScrollRange());
    list.SetHScrollPos(500);
    EXPECT_EQ(80, list.GetHScrollPos());
    list.SetHScrollPos(-4);
    EXPECT_EQ(0, list.GetHScrollPos());
    list.SetHScrollRange(7);
    list.SetVScrollRange(7);
    EXPECT_EQ(80, list.GetHScrollRange());
    EXPECT_EQ(7, list.GetVScrollRange());
    NListViewSprite bare;
    EXPECT_EQ(0, bare.GetHScrollRange());
    EXPECT_TRUE(SameRect(NGL_RECT{0, 0, -1, -1}, bare.LineRect(0)));
}

TEST_F(BoxFontTest, LegacyListViewHotLineRedrawsTwoRectangles)
{
    InvalidationParent parent;
    NListViewSprite *list = AddList(parent, 6, false);
    list->OnMouseMove(0, 5, YOf(2));
    list->Compose();
    // Adjacent lines stay two rectangles, each one line high.
    const struct
    {
        int32_t from;
        int32_t to;
    } moves[] = {{2, 5}, {5, 4}, {4, -1}};
    for (const auto &m : moves)
    {
        SCOPED_TRACE(m.to);
        parent.m_rects.clear();
        list->OnMouseMove(0, 5, YOf(m.to < 0 ? 9 : m.to));
        std::vector<NGL_RECT> expected{NGL_RECT{0, 16 * m.from, 99, 16 * m.from + 15}};
        if (m.to >= 0)
            expected.push_back(NGL_RECT{0, 16 * m.to, 99, 16 * m.to + 15});
        ASSERT_EQ(expected.size(), parent.m_rects.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_TRUE(SameRect(expected[i], parent.m_rects[i])) << i;
        list->Compose();
    }
    // The new hot line is drawn in style 1, the old one back in style 0.
    list->OnMouseMove(0, 5, YOf(3));
    list->Compose();
    EXPECT_EQ(kBack[1], PixelAt(list->GetImageInfo(), 90, YOf(3)) & 0xFFFFFF);
    EXPECT_EQ(kBack[0], PixelAt(list->GetImageInfo(), 90, YOf(4)) & 0xFFFFFF);
    list->OnLButtonDown(0, 5, YOf(3));
    list->Compose();
    EXPECT_EQ(kBack[3], PixelAt(list->GetImageInfo(), 90, YOf(3)) & 0xFFFFFF);
    list->OnMouseMove(0, 5, YOf(1));
    list->Compose();
    EXPECT_EQ(kBack[2], PixelAt(list->GetImageInfo(), 90, YOf(3)) & 0xFFFFFF);
}

TEST_F(BoxFontTest, LegacyListViewCreateAndFonts)
{
    NListViewSprite list;
    EXPECT_EQ(NSL_RESULT_FAILED, list.Create(ListRecord(0, -5, 10, 16)));
    EXPECT_EQ(NSL_RESULT_FAILED, list.Create(ListRecord(0, 20000, 10, 16)));
    ASSERT_EQ(0, list.Create(ListRecord(0, 64, 32, 16)));
    EXPECT_EQ(1u, list.GetColumnCount());
    EXPECT_EQ(64, list.GetColumnWidth(0));
    for (int32_t s = 0; s < 4; ++s)
    {
        EXPECT_NE(nullptr, list.GetFont(s).GetFontHandle());
        EXPECT_EQ(16, list.GetFont(s).GetLogFont().lfHeight);
    }
    list.SetFontFace(L"ＭＳ ゴシック");
    for (int32_t s = 0; s < 4; ++s)
    {
        EXPECT_STREQ("ＭＳ ゴシック", list.GetFont(s).GetFaceName());
        EXPECT_NE(nullptr, list.GetFont(s).GetFontHandle());
    }
    // Faces are cut to 31 bytes on a character boundary.
    list.SetFontFace(L"あいうえおかきくけこさしすせそたち");
    EXPECT_EQ(30u, std::strlen(list.GetFont(0).GetFaceName()));
    EXPECT_EQ(NSL_RESULT_SUCCESS, list.LoadStyle(nullptr));
}

} // namespace
