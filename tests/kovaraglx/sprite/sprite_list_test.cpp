// The basic list and the menu list: geometry as one table, scrolling,
// clicks on the sprite clock, hover, focus and selection, bars and faces,
// the indexes across edits, states and preparation ahead, preparation on a
// window sprite's worker (threads, waits and entries still in use), the
// saved body; the menu items' commands, text areas, drawing and style.
#include "common/kovaraglx/sprite/kglx_sprite_list.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "tests/kovaraglx/sprite/letterer_fake_font.h"
#include "tests/kovaraglx/sprite/sprite_body_support.h"
#include "tests/kovaraglx/sprite/sprite_test_clock.h"
#include "tests/support/kovaragl/font_test_support.h"
#include "tests/support/kovaraglx/sprite_test_renderer.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovaraglx/sprite/kglx_window_sprite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace KovaraGL;

namespace {

using List = KGLSpriteBasicList;

// An entry of fixed size that notes its clicks, preparations and draws.
class TestEntry : public List::Entry
{
public:
    // A null log turns Note off, and width 0 keeps entries out of GetMaxEntryWidth, so a test
    // passes a width only when it checks the horizontal extent.
    explicit TestEntry(int32_t nHeight, std::vector<std::string> *pLog = nullptr, const char *pszName = "e",
                       int32_t nWidth = 0)
        : m_nHeight(nHeight), m_nWidth(nWidth), m_pLog(pLog), m_name(pszName)
    {}
    int32_t GetWidth() override { return m_nWidth; }
    int32_t GetHeight() override { return m_nHeight; }
    void OnClick(List *) override { Note("click"); }
    void OnDoubleClick(List *) override { Note("double"); }
    // Records the call before forwarding to the base, so the count, thread and copied width can be
    // read however the preparation was started. The base call gets the same list and context and
    // completes the normal preparation.
    void PrepareToDraw(List *pList, const List::PrepareContext &context) override
    {
        ++m_nPrepared;
        m_nThread = GetCurrentThreadId();
        m_nContextWidth = context.nWidth;
        List::Entry::PrepareToDraw(pList, context);
    }
    // Stores the rectangle instead of painting. The vector grows by one for each paint that
    // reaches the entry, so an empty vector means the entry was skipped and index 1 holds the
    // second paint.
    void Draw(List *, KGLPaintContextInterface *, const List::EntryRect &rect) override { m_drawn.push_back(rect); }

    // Writes "name what", for example "a click", the form the click tables compare against.
    void Note(const char *pszWhat)
    {
        if (m_pLog != nullptr)
            m_pLog->push_back(m_name + " " + pszWhat);
    }

    int32_t m_nHeight;
    int32_t m_nWidth;
    std::vector<std::string> *m_pLog;
    std::string m_name;
    // Atomic because a preparation may run on another thread than the one that reads the result.
    std::atomic<int> m_nPrepared{0};
    std::atomic<uint32_t> m_nThread{0};
    // Stays -1 until the first preparation, which tells "not prepared" apart from a list of width
    // 0.
    int32_t m_nContextWidth = -1;
    std::vector<List::EntryRect> m_drawn;
};

// A list of entries of the given heights.
void Fill(List &list, std::initializer_list<int32_t> heights, std::vector<std::string> *pLog = nullptr)
{
    // Names repeat after eight entries (the ninth is "a" again), so a log tells entries apart only
    // in lists of up to eight.
    int n = 0;
    static const char *const names[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    for (int32_t h : heights)
        list.AddEntry(new TestEntry(h, pLog, names[n++ % 8]));
}

// The cast is unchecked: use it only on lists filled with TestEntry, and with an index in range,
// since GetEntry answers null outside it.
TestEntry *At(List &list, int32_t i)
{
    return static_cast<TestEntry *>(list.GetEntry(i));
}

// A scroll-bar stand-in: remembers the range and position it is given.
class BarSprite : public KGLSprite
{
public:
    // The bar index is ignored in these three overrides, so one position and one range serve
    // whichever direction the list addresses.
    int32_t GetScrollPos(int) override { return m_nPos; }
    void SetScrollPos(int32_t nPos, int) override { m_nPos = nPos; }
    void SetScrollRange(int32_t nRange, int) override { m_nRange = nRange; }
    // The value -99 marks a field the list has not written yet; the tests rely on it to see that a
    // refused attachment pushed nothing.
    int32_t m_nPos = -99;
    int32_t m_nRange = -99;
};

// A parent that notes the commands reaching it.
class CommandSink : public KGLSprite
{
public:
    // A null command name is stored as an empty string, because constructing a wstring from null
    // is undefined. Returning true reports the command as handled.
    bool OnCommand(const wchar_t *pwszCommand, int64_t nParam, int64_t nCode, int32_t, int32_t) override
    {
        m_commands.push_back({pwszCommand != nullptr ? pwszCommand : L"", nParam, nCode});
        return true;
    }
    // Keeps the parameter and the code next to the name, since the menu tests check the packed
    // item values and the selection code too.
    struct Command
    {
        std::wstring name;
        int64_t nParam;
        int64_t nCode;
    };
    std::vector<Command> m_commands;
};

} // namespace

TEST(SpriteBasicList, GeometryAsOneTable)
{
    // On an empty list the two lookups differ: IndexAt clamps and answers 0, which is no valid
    // entry here, while EntryAt answers -1 for a miss. Code that goes on to use the entry needs
    // the second.
    List empty;
    EXPECT_EQ(empty.IndexAt(0), 0);
    EXPECT_EQ(empty.IndexAt(50), 0);
    EXPECT_EQ(empty.EntryAt(0), -1);
    EXPECT_EQ(empty.GetTotalHeight(), 0);
    EXPECT_EQ(empty.GetMaxEntryWidth(), 0);

    // Heights 20, 30, 10: bottoms 20, 50, 60.
    List list;
    ASSERT_EQ(list.SetListSize(100, 40, false), 0);
    Fill(list, {20, 30, 10});
    // The lookup works on y plus the scroll position, and an entry's bottom belongs to the next
    // one. With scroll 30, y -10 is content 20, the first row of entry 1; y 20 is content 50, the
    // first row of entry 2. y -31 is content -1: the index clamps to 0 and the entry is -1.
    const struct
    {
        int32_t yScroll, y, index, entry;
    } cases[] = {
        {0, -5, 0, -1},  {0, 0, 0, 0},    {0, 19, 0, 0},  {0, 20, 1, 1},    {0, 49, 1, 1},
        {0, 50, 2, 2},   {0, 59, 2, 2},   {0, 60, 2, -1}, {0, 1000, 2, -1}, {30, 0, 1, 1},
        {30, -10, 1, 1}, {30, -30, 0, 0}, {30, 19, 1, 1}, {30, 20, 2, 2},   {30, -31, 0, -1},
    };
    for (const auto &c : cases)
    {
        list.SetScrollPos(c.yScroll, KGLSprite::scrollVert);
        EXPECT_EQ(list.IndexAt(c.y), c.index) << c.yScroll << " " << c.y;
        EXPECT_EQ(list.EntryAt(c.y), c.entry) << c.yScroll << " " << c.y;
    }
    list.SetScrollPos(30, KGLSprite::scrollVert);
    list.SetScrollPos(4, KGLSprite::scrollHorz);
    int32_t x = 0, y = 0;
    // Each y is the entry's top minus the scroll of 30. Index 3 equals the count and gives the end
    // of the content, 60 - 30 = 30. Index 4 and index -1 are out of range and give the start of
    // the content, -30.
    const struct
    {
        int32_t index, y;
    } positions[] = {{0, -30}, {1, -10}, {2, 20}, {3, 30}, {4, -30}, {-1, -30}};
    for (const auto &p : positions)
    {
        list.GetEntryPosition(p.index, &x, &y);
        EXPECT_EQ(x, -4) << p.index;
        EXPECT_EQ(y, p.y) << p.index;
    }
    // The view covers content 30 to 70 and the content ends at 60. Entry 1 (20 to 50) is cut at
    // the top but still counts, and the last index is inclusive.
    int32_t first = -1, last = -1;
    list.GetVisibleRange(&first, &last);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(last, 2);

    // An index past the count appends; its height counts.
    EXPECT_EQ(list.GetTotalHeight(), 60);
    // The new entry lands at index 3, not at 100. It raises the total from 60 to 67 and, being the
    // only one with a width, sets the maximum width to 44.
    list.InsertEntry(100, new TestEntry(7, nullptr, "z", 44));
    ASSERT_EQ(list.GetEntryCount(), 4u);
    EXPECT_EQ(At(list, 3)->m_name, "z");
    EXPECT_EQ(list.GetTotalHeight(), 67);
    // The list's own vertical range is the full content height, 67. The range handed to an
    // attached bar is a different number, the content less the list height.
    EXPECT_EQ(list.GetScrollRange(KGLSprite::scrollVert), 67);
    EXPECT_EQ(list.GetScrollRange(KGLSprite::scrollHorz), 0);
    EXPECT_EQ(list.GetMaxEntryWidth(), 44);
    EXPECT_EQ(list.FindEntry(At(list, 2)), 2);
    // Index 4 is one past the last entry. Both ends answer null instead of clamping as IndexAt
    // does.
    EXPECT_EQ(list.GetEntry(4), nullptr);
    EXPECT_EQ(list.GetEntry(-1), nullptr);
}

TEST(SpriteBasicList, WheelAndDragScrollWithinTheContent)
{
    List list;
    ASSERT_EQ(list.SetListSize(100, 64, false), 0);
    // Without the wheel style the sprite answers (nothing consumed here).
    for (int i = 0; i < 10; ++i)
        list.AddEntry(new TestEntry(32));
    // The return value false says the wheel was not used, so a caller can offer it to something
    // else.
    EXPECT_FALSE(list.OnMouseWheel(120, 0, 0, 0));
    EXPECT_EQ(list.GetScrollPos(KGLSprite::scrollVert), 0);

    list.SetStyle(List::styleWheelScroll | List::styleDragScroll);
    // A step is delta times the first entry's height over 256: 120 * 32 / 256 = 15, and 256 gives
    // 32. Positive deltas scroll down. Ten entries of 32 in a list of 64 leave a limit of 320 - 64
    // = 256, so 250 plus 64 stops at 256, and 10 minus 64 stops at 0.
    const struct
    {
        int32_t from, delta, to;
    } wheel[] = {
        {0, 120, 15}, {15, 256, 47}, {0, -120, 0}, {100, -120, 85}, {250, 512, 256}, {256, 256, 256}, {10, -512, 0},
    };
    for (const auto &w : wheel)
    {
        // Each row starts from its own position, so the rows don't depend on each other.
        list.SetScrollPos(w.from, KGLSprite::scrollVert);
        EXPECT_TRUE(list.OnMouseWheel(w.delta, 0, 0, 0));
        EXPECT_EQ(list.GetScrollPos(KGLSprite::scrollVert), w.to) << w.from << " " << w.delta;
    }

    // A first entry of height 0 steps by 16.
    List zero;
    zero.SetStyle(List::styleWheelScroll);
    ASSERT_EQ(zero.SetListSize(100, 10, false), 0);
    // The height-0 entry must come first, as the wheel step is taken from entry 0. The second
    // entry supplies the content to scroll: 100 in a list of 10 leaves room for the full step of
    // 16.
    zero.AddEntry(new TestEntry(0));
    zero.AddEntry(new TestEntry(100));
    EXPECT_TRUE(zero.OnMouseWheel(256, 0, 0, 0));
    EXPECT_EQ(zero.GetScrollPos(KGLSprite::scrollVert), 16);

    // Drags: whole pixels, fractions adding up, never above the top or past
    // the end.
    list.SetScrollPos(40, KGLSprite::scrollVert);
    // The drag starts at y 30 with scroll 40. Moving the pointer down lowers the scroll position,
    // so the content follows the pointer.
    EXPECT_TRUE(list.OnLButtonDown(5, 30, 0));
    EXPECT_TRUE(list.IsPressed());
    list.OnMouseMove(5, 30.4, 0);
    EXPECT_EQ(list.GetScrollPos(KGLSprite::scrollVert), 40);
    list.OnMouseMove(5, 30.8, 0);
    // A total of 0.4 pixels leaves the position at 40, and a total of 0.8 moves it to 39. Dropping
    // the fraction of each move would lose slow drags altogether.
    EXPECT_EQ(list.GetScrollPos(KGLSprite::scrollVert), 39);
    list.OnMouseMove(5, 200, 0);
    EXPECT_EQ(list.GetScrollPos(KGLSprite::scrollVert), 0);
    // Far beyond the end, the position stops at 320 - 64 = 256, the same limit as for the wheel.
    list.OnMouseMove(5, -1000, 0);
    EXPECT_EQ(list.GetScrollPos(KGLSprite::scrollVert), 256);
    EXPECT_TRUE(list.OnLButtonUp(5, -1000, 0));
    EXPECT_FALSE(list.IsPressed());

    // A content shorter than the list clamps to 0.
    List shortList;
    shortList.SetStyle(List::styleWheelScroll | List::styleDragScroll);
    ASSERT_EQ(shortList.SetListSize(100, 200, false), 0);
    // The content is 60 in a list of 200, so content less height is negative. The limit has to
    // become 0, or the wheel and the drag would push the position below the top.
    Fill(shortList, {30, 30});
    shortList.OnMouseWheel(1024, 0, 0, 0);
    EXPECT_EQ(shortList.GetScrollPos(KGLSprite::scrollVert), 0);
    shortList.OnLButtonDown(0, 100, 0);
    shortList.OnMouseMove(0, 10, 0);
    EXPECT_EQ(shortList.GetScrollPos(KGLSprite::scrollVert), 0);
    // Leaving ends the press just as a release does, so a later move without a button no longer
    // drags.
    shortList.OnMouseLeave(0);
    EXPECT_FALSE(shortList.IsPressed());
    // SetScrollPos stores any value.
    shortList.SetScrollPos(-25, KGLSprite::scrollVert);
    // Clamping belongs to the wheel and drag handlers. A caller that sets the position directly
    // has to keep it in range itself.
    EXPECT_EQ(shortList.GetScrollPos(KGLSprite::scrollVert), -25);
}

TEST(SpriteBasicList, ClicksAndDoubleClicksOnTheSpriteClock)
{
    // Click timing is read from the sprite clock, which the test moves through g_nTestNow. No real
    // time passes, so the limits can be hit exactly.
    kglx_test::TestClockScope clock;
    std::vector<std::string> log;
    List list;
    list.SetStyle(List::styleDragScroll);
    ASSERT_EQ(list.SetListSize(100, 60, false), 0);
    // The content is 80 in a list of 60, which leaves 20 pixels of scroll for the drag at the end
    // of the test.
    Fill(list, {20, 20, 20, 20}, &log);
    list.SetDisabled(2, true);
    // The hold time passes between press and release, so a step's release comes nGapBefore plus
    // nHold after the previous release. yUp may lie on another entry than y.
    auto click = [&](double y, uint64_t nHold, double yUp) {
        list.OnLButtonDown(5, y, 0);
        kglx_test::g_nTestNow += nHold;
        list.OnLButtonUp(5, yUp, 0);
    };
    // A press held 600 ms is no click and starts no pair. The second click ends 500 + 50 = 550 ms
    // after the first and makes a double; a double closes the pair, so the third is single again
    // although only 150 ms passed. 600 + 50 = 650 ms is too late, and a click on another entry
    // breaks the pair. The last row presses "a" but releases over "b", and the entry under the
    // release gets the click.
    const struct
    {
        const char *pszName;
        uint64_t nGapBefore;
        double y;
        uint64_t nHold;
        double yUp;
        std::vector<std::string> expected;
    } steps[] = {
        {"held 600 ms", 0, 5, 600, 5, {}},
        {"first", 0, 5, 50, 5, {"a click"}},
        {"550 ms later", 500, 5, 50, 5, {"a double"}},
        {"third", 100, 5, 50, 5, {"a click"}},
        {"after 600 ms", 600, 5, 50, 5, {"a click"}},
        {"another entry", 10, 25, 50, 25, {"b click"}},
        {"back within 600 ms", 10, 5, 50, 5, {"a click"}},
        {"disabled", 1000, 45, 50, 45, {}},
        {"below the entries", 1000, 100, 50, 100, {}},
        {"released elsewhere", 1000, 5, 50, 25, {"b click"}},
    };
    // The rows share one list and one clock, and the pair state carries from row to row, so
    // changing or reordering a row changes what later rows mean.
    for (const auto &s : steps)
    {
        log.clear();
        kglx_test::g_nTestNow += s.nGapBefore;
        click(s.y, s.nHold, s.yUp);
        EXPECT_EQ(log, s.expected) << s.pszName;
    }
    // Ten pixels of drag: no click (the list scrolled instead).
    log.clear();
    kglx_test::g_nTestNow += 1000;
    // Pressed at 40 and moved to 30 in two moves of 5. The drag is noticed through OnMouseMove,
    // which is why the "released elsewhere" row, with no moves, still clicked.
    list.OnLButtonDown(5, 40, 0);
    list.OnMouseMove(5, 35, 0);
    list.OnMouseMove(5, 30, 0);
    list.OnLButtonUp(5, 30, 0);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(list.GetScrollPos(KGLSprite::scrollVert), 10);
    // The pressed flag follows the button on the entry under the press.
    list.SetScrollPos(0, KGLSprite::scrollVert);
    // y 25 lies in entry 1 (20 to 40). The leave must clear the entry's flag as well as the
    // list's, or the entry would stay drawn as pressed.
    list.OnLButtonDown(5, 25, 0);
    EXPECT_TRUE(At(list, 1)->IsPressed());
    list.OnMouseLeave(0);
    EXPECT_FALSE(At(list, 1)->IsPressed());
    EXPECT_FALSE(list.IsPressed());
}

TEST(SpriteBasicList, HoverFocusCursorAndSelection)
{
    List list;
    ASSERT_EQ(list.SetListSize(100, 100, false), 0);
    Fill(list, {20, 20, 20, 20});
    list.SetDisabled(2, true);
    EXPECT_TRUE(list.IsDisabled(2));
    // An index past the end counts as not disabled, so a caller gets no error from this query.
    EXPECT_FALSE(list.IsDisabled(9));

    // Moving over an enabled entry sets the hover and the focus together.
    list.OnMouseMove(5, 5, 0);
    EXPECT_EQ(list.GetHoverIndex(), 0);
    EXPECT_EQ(list.GetFocusIndex(), 0);
    list.OnMouseMove(5, 25, 0);
    EXPECT_EQ(list.GetFocusIndex(), 1);
    EXPECT_FALSE(At(list, 0)->IsFocused());
    // A disabled entry leaves the focus where it was.
    list.OnMouseMove(5, 45, 0);
    // y 45 lies in entry 2, which is disabled, so the hover also stays on entry 1 instead of
    // becoming -1.
    EXPECT_EQ(list.GetHoverIndex(), 1);
    EXPECT_EQ(list.GetFocusIndex(), 1);
    // Below the entries: no focus at all.
    list.OnMouseMove(5, 95, 0);
    // The entries end at 80, so y 95 is inside the list but on no entry. That clears both indexes,
    // unlike the disabled entry.
    EXPECT_EQ(list.GetHoverIndex(), -1);
    EXPECT_EQ(list.GetFocusIndex(), -1);

    // The owner's cursor comes back when the mouse leaves.
    list.SetCursor(3, true);
    EXPECT_EQ(list.GetCursorIndex(), 3);
    EXPECT_EQ(list.GetFocusIndex(), 3);
    // The hover takes the focus from entry 3 while the cursor index is kept, which is what lets
    // OnMouseLeave restore the focus to 3.
    list.OnMouseMove(5, 5, 0);
    EXPECT_EQ(list.GetFocusIndex(), 0);
    list.OnMouseLeave(0);
    EXPECT_EQ(list.GetHoverIndex(), -1);
    EXPECT_EQ(list.GetFocusIndex(), 3);
    // Passing false clears the cursor whatever index is given: the cursor is at 3, the call names
    // 0, and the result is -1.
    list.SetCursor(0, false);
    EXPECT_EQ(list.GetCursorIndex(), -1);
    EXPECT_EQ(list.GetFocusIndex(), -1);

    // Selection: exclusive, then one entry cleared alone.
    list.SetSelected(1, true, true);
    list.SetFocus(1, true);
    EXPECT_TRUE(list.IsSelected(1));
    // Set on the entry itself, which bypasses the list's exclusive rule and gives two selected
    // entries.
    At(list, 3)->SetSelected(true);
    list.SetSelected(1, false, false);
    EXPECT_FALSE(list.IsSelected(1));
    EXPECT_TRUE(list.IsSelected(3));
    // Selection and focus are separate flags: clearing the selection of entry 1 leaves its focus
    // alone.
    EXPECT_TRUE(At(list, 1)->IsFocused());
    // The exclusive form clears entry 3, which was selected directly and not through the list.
    list.SetSelected(0, true, true);
    EXPECT_TRUE(list.IsSelected(0));
    EXPECT_FALSE(list.IsSelected(3));
    EXPECT_FALSE(list.IsSelected(-1));
    list.SetFocus(1, false);
    EXPECT_EQ(list.GetFocusIndex(), -1);
}

TEST(SpriteBasicList, IndexesFollowTheirEntriesAcrossEdits)
{
    List list;
    ASSERT_EQ(list.SetListSize(100, 100, false), 0);
    Fill(list, {20, 20, 20, 20});
    list.SetCursor(2, true);
    // Entry 3 spans 60 to 80, so y 65 hovers it while the cursor stays on entry 2.
    list.OnMouseMove(5, 65, 0);
    ASSERT_EQ(list.GetHoverIndex(), 3);
    // The entries are remembered by pointer, because the edits below change their indexes and only
    // the pointer shows that an index still means the same entry.
    List::Entry *pCursor = list.GetEntry(2);
    List::Entry *pHover = list.GetEntry(3);
    // The edits add up. Cursor and hover start at 2 and 3, become 3 and 4 after the insertion at
    // 0, then 4 and 5 after the one at 3. Index 99 appends and moves neither; removing entry 0
    // gives 3 and 4; removing the last entry changes nothing.
    const struct
    {
        const char *pszEdit;
        void (*pfn)(List &);
    } edits[] = {
        {"insert before", [](List &l) { l.InsertEntry(0, new TestEntry(20)); }},
        {"insert between", [](List &l) { l.InsertEntry(3, new TestEntry(20)); }},
        {"insert after", [](List &l) { l.InsertEntry(99, new TestEntry(20)); }},
        {"remove before", [](List &l) { l.RemoveEntry(0); }},
        {"remove after", [](List &l) { l.RemoveEntry((int32_t)l.GetEntryCount() - 1); }},
    };
    for (const auto &e : edits)
    {
        e.pfn(list);
        // Checked first, because GetEntry(-1) would answer null and the next comparison would
        // report a less helpful difference.
        ASSERT_GE(list.GetCursorIndex(), 0) << e.pszEdit;
        EXPECT_EQ(list.GetEntry(list.GetCursorIndex()), pCursor) << e.pszEdit;
        ASSERT_GE(list.GetHoverIndex(), 0) << e.pszEdit;
        EXPECT_EQ(list.GetEntry(list.GetHoverIndex()), pHover) << e.pszEdit;
    }
    // An index whose entry leaves becomes -1.
    list.RemoveEntry(list.FindEntry(pHover));
    // The hover does not pass on to the entry that moves into the freed place, and the cursor on
    // its neighbour is kept.
    EXPECT_EQ(list.GetHoverIndex(), -1);
    EXPECT_EQ(list.GetEntry(list.GetCursorIndex()), pCursor);
    list.RemoveEntry(list.FindEntry(pCursor));
    EXPECT_EQ(list.GetCursorIndex(), -1);
    list.SetCursor(0, true);
    list.RemoveAllEntries();
    EXPECT_EQ(list.GetCursorIndex(), -1);
    // Seven entries existed, four at first and three inserted. Two left in the table, two by
    // pointer and three with RemoveAllEntries, and the released count holds all of them.
    EXPECT_EQ(list.GetReleasedCount(), 7u);
}

TEST(SpriteBasicList, EntriesNearTheViewArePreparedOnceEachTimeTheyComeNear)
{
    List list;
    // The margin extends the near range past the list's edge, so entries are prepared before they
    // scroll into view.
    list.SetMargin(40);
    ASSERT_EQ(list.SetListSize(100, 50, false), 0);
    // States and preparations wait until EndUpdate, so twenty additions lead to one evaluation of
    // the final layout.
    list.BeginUpdate();
    for (int i = 0; i < 20; ++i)
        list.AddEntry(new TestEntry(20));
    // Nothing is stated while updating.
    EXPECT_EQ(At(list, 0)->GetState(), -1);
    EXPECT_EQ(At(list, 0)->m_nPrepared.load(), 0);
    list.EndUpdate();
    // Visible: 0 to 2 (bottom 50 lies in entry 2); near: up to 90, entry 4.
    auto states = [&]() {
        std::vector<int32_t> s;
        for (uint32_t i = 0; i < list.GetEntryCount(); ++i)
            s.push_back(list.GetEntry(i)->GetState());
        return s;
    };
    // The states are -1 for far, 0 for near and 1 for visible. The near limit is 50 + 40 = 90,
    // which cuts entry 4 (80 to 100); entry 5 starts at 100 and stays far.
    std::vector<int32_t> expected(20, -1);
    expected[0] = expected[1] = expected[2] = 1;
    expected[3] = expected[4] = 0;
    EXPECT_EQ(states(), expected);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(At(list, i)->m_nPrepared.load(), i < 5 ? 1 : 0) << i;
    // The context carries the list's width, 100, and not the entry's, which is 0.
    EXPECT_EQ(At(list, 0)->m_nContextWidth, 100);
    // No preparation remains attached once it has run; without the worker style it has run by the
    // time EndUpdate returns.
    EXPECT_EQ(At(list, 0)->GetPreparation(), nullptr);

    // Far down and back: each entry that comes near again is prepared again.
    list.SetScrollPos(200, KGLSprite::scrollVert);
    // The view is now 200 to 250 and the near range 160 to 290. Entry 0 falls back to far, which
    // is what allows it to be prepared a second time.
    EXPECT_EQ(At(list, 0)->GetState(), -1);
    EXPECT_EQ(At(list, 10)->GetState(), 1);
    EXPECT_EQ(At(list, 10)->m_nPrepared.load(), 1);
    list.SetScrollPos(0, KGLSprite::scrollVert);
    EXPECT_EQ(states(), expected);
    EXPECT_EQ(At(list, 0)->m_nPrepared.load(), 2);
    // Entry 10 left the near range on the way back, and leaving asks for no preparation, so its
    // count stays 1.
    EXPECT_EQ(At(list, 10)->m_nPrepared.load(), 1);

    // An entry inserted at the top is visible and prepared at once; the
    // others move down with their states.
    list.InsertEntry(0, new TestEntry(20));
    // States are worked out again from the new positions: the former entry 2 is now entry 3 and
    // goes from visible to near, and the former entry 4 is now entry 5 and goes from near to far.
    EXPECT_EQ(At(list, 0)->GetState(), 1);
    EXPECT_EQ(At(list, 0)->m_nPrepared.load(), 1);
    EXPECT_EQ(At(list, 3)->GetState(), 0);
    EXPECT_EQ(At(list, 4)->GetState(), 0);
    EXPECT_EQ(At(list, 5)->GetState(), -1);
    // A single entry in an empty list is prepared too.
    List single;
    ASSERT_EQ(single.SetListSize(50, 50, false), 0);
    single.AddEntry(new TestEntry(10));
    EXPECT_EQ(At(single, 0)->GetState(), 1);
    EXPECT_EQ(At(single, 0)->m_nPrepared.load(), 1);
}

TEST(SpriteBasicList, PaintsFromTheFirstVisibleEntryWithinTheList)
{
    List list;
    ASSERT_EQ(list.SetListSize(100, 50, false), 0);
    // The tops are 0, 20, 50, 60 and 100. With scroll 25 they are drawn at -25, -5, 25, 35 and 75,
    // so entry 0, which ends at content 20, lies fully above the view.
    Fill(list, {20, 30, 10, 40, 40});
    list.SetScrollPos(25, KGLSprite::scrollVert);
    // A negative horizontal position shifts the entries to the right: x is 0 - (-6) = 6, and the
    // width stays the list's 100.
    list.SetScrollPos(-6, KGLSprite::scrollHorz);
    kglx_test::SpriteTestRenderer renderer;
    list.PaintChildren(&renderer, nullptr, 0);
    EXPECT_TRUE(At(list, 0)->m_drawn.empty());
    ASSERT_EQ(At(list, 1)->m_drawn.size(), 1u);
    const List::EntryRect &r1 = At(list, 1)->m_drawn[0];
    EXPECT_EQ(r1.x, 6);
    EXPECT_EQ(r1.y, -5);
    EXPECT_EQ(r1.width, 100);
    EXPECT_EQ(r1.height, 30);
    ASSERT_EQ(At(list, 3)->m_drawn.size(), 1u);
    EXPECT_EQ(At(list, 3)->m_drawn[0].y, 35);
    // Entry 4 starts at 100 - 25 = 75: below the list.
    EXPECT_TRUE(At(list, 4)->m_drawn.empty());
    // Scrolled right, the width covers the scrolled part too.
    list.SetScrollPos(6, KGLSprite::scrollHorz);
    list.PaintChildren(&renderer, nullptr, 0);
    // Index 1 is the second paint. Starting at -6, an entry needs 100 + 6 = 106 to reach the right
    // edge; a width of 100 would leave a strip of 6 uncovered.
    EXPECT_EQ(At(list, 1)->m_drawn[1].x, -6);
    EXPECT_EQ(At(list, 1)->m_drawn[1].width, 106);
}

TEST(SpriteBasicList, BarsListenerFaceAndKindTests)
{
    List list;
    ASSERT_EQ(list.SetListSize(100, 40, false), 0);
    list.SetStyle(List::styleWheelScroll);
    for (int i = 0; i < 10; ++i)
        list.AddEntry(new TestEntry(20));
    BarSprite bar;
    // Only a vertical bar can be attached. The horizontal request is ignored and the bar keeps its
    // -99.
    list.AttachScrollBar(&bar, KGLSprite::scrollHorz);
    EXPECT_EQ(list.GetAttachedScrollBar(), nullptr);
    EXPECT_EQ(bar.m_nRange, -99);
    list.AttachScrollBar(&bar, KGLSprite::scrollVert);
    EXPECT_EQ(list.GetAttachedScrollBar(), &bar);
    // Attaching hands over range and position at once. The range is 200 - 40 = 160, the largest
    // useful scroll position.
    EXPECT_EQ(bar.m_nRange, 160);
    EXPECT_EQ(bar.m_nPos, 0);
    list.OnMouseWheel(512, 0, 0, 0);
    // The wheel moves 512 * 20 / 256 = 40, and the list passes the new position on to the bar.
    EXPECT_EQ(bar.m_nPos, 40);

    // OnScroll takes the position from the bar itself, not from its second argument: the bar says
    // 70, the argument 3, and the list goes to 70. Entry 3 (60 to 80) is visible afterwards, so
    // scrolling through the bar updates the states too.
    bar.m_nPos = 70;
    KGLSpriteScrollListener *pListener = &list;
    EXPECT_FALSE(pListener->OnScroll(&bar, 3));
    EXPECT_EQ(list.GetScrollPos(KGLSprite::scrollVert), 70);
    EXPECT_EQ(At(list, 3)->GetState(), 1);

    // A track bar can be attached beside the sprite bar and receives the same range and current
    // position on attachment.
    KGLBasicForm::TrackBar track;
    list.AttachTrackBar(&track);
    EXPECT_EQ(track.GetRange(), 160);
    EXPECT_EQ(track.GetValue(), 70);
    KGLBasicForm::TrackBar other;
    // Detaching a bar that is not the attached one does nothing, so a stale call can't drop the
    // current bar.
    list.DetachTrackBar(&other);
    EXPECT_EQ(list.GetAttachedTrackBar(), &track);
    list.DetachTrackBar(&track);
    EXPECT_EQ(list.GetAttachedTrackBar(), nullptr);
    // The direction must match as well. The horizontal call leaves the vertical bar attached,
    // while scrollDefault is accepted for it.
    list.DetachScrollBar(&bar, KGLSprite::scrollHorz);
    EXPECT_EQ(list.GetAttachedScrollBar(), &bar);
    list.DetachScrollBar(&bar, KGLSprite::scrollDefault);
    EXPECT_EQ(list.GetAttachedScrollBar(), nullptr);

    // Both faces answer for the class and for each other.
    EXPECT_STREQ(list.GetClassName(), "KovaraGL::KGLSpriteBasicList");
    EXPECT_STREQ(pListener->GetClassName(), "KovaraGL::KGLSpriteBasicList");
    EXPECT_TRUE(pListener->IsKindOf(&KGLSprite::m_RuntimeClass));
    EXPECT_TRUE(list.IsKindOf(&KGLSpriteScrollListener::m_RuntimeClass));
    // The list has two base faces at different addresses. Comparing with pListener checks that the
    // cast adjusts the pointer from one face to the other, and not just that the type is
    // recognised.
    EXPECT_EQ(KSystem::TypedCast<KGLSpriteScrollListener>(static_cast<KGLSprite *>(&list)), pListener);
    EXPECT_EQ(KSystem::TypedCast<KGLSprite>(pListener), static_cast<KGLSprite *>(&list));
    KGLSpriteMenuList menu;
    // Reached through the listener face, the derived class must still report its own name, count
    // as a basic list, and cast back to the full menu object.
    KGLSpriteScrollListener *pMenuListener = &menu;
    EXPECT_STREQ(pMenuListener->GetClassName(), "KovaraGL::KGLSpriteMenuList");
    EXPECT_TRUE(pMenuListener->IsKindOf(&KGLSpriteBasicList::m_RuntimeClass));
    EXPECT_EQ(KSystem::TypedCast<KGLSpriteMenuList>(pMenuListener), &menu);
}

TEST(SpriteBasicList, SizeHitsDuplicateAndSavedBody)
{
    List list;
    KGLSpriteRect rect = {0, 0, 0, 0};
    // Until a size is set there is no rectangle and no point hits, not even one near the origin.
    EXPECT_FALSE(list.GetSpriteRect(&rect));
    EXPECT_FALSE(list.IsHitPoint(5, 5));
    ASSERT_EQ(list.SetListSize(40, 30, true), 0);
    EXPECT_NE(list.GetBuffer(), nullptr);
    EXPECT_TRUE(list.IsHitPoint(0, 0));
    // The hit area is half open: 39.5 is inside a width of 40 and 40 itself is not.
    EXPECT_TRUE(list.IsHitPoint(39.5, 29.5));
    EXPECT_FALSE(list.IsHitPoint(40, 10));
    EXPECT_FALSE(list.IsHitPoint(-0.5, 10));
    list.SetPosition(5, 6);
    ASSERT_TRUE(list.GetSpriteRect(&rect));
    EXPECT_EQ(rect.left, 5);
    // The rectangle's edges are inclusive, so the bottom is 6 + 30 - 1 = 35.
    EXPECT_EQ(rect.bottom, 35);
    // A buffer that cannot be made: the error, no size and no buffer.
    EXPECT_NE(list.SetListSize(0x7FFFFFFF, 0x7FFFFFFF, true), 0);
    EXPECT_EQ(list.GetListWidth(), 0);
    EXPECT_EQ(list.GetBuffer(), nullptr);
    // Negative sizes are refused the same way.
    EXPECT_EQ(list.SetListSize(-40, 30, false), 1);
    EXPECT_EQ(list.GetListHeight(), 0);
    ASSERT_EQ(list.SetListSize(40, 30, true), 0);
    // A bad height clears the width too: after a failure the list has no size at all, never half
    // of one.
    EXPECT_EQ(list.ResizeList(40, -1), 1);
    EXPECT_EQ(list.GetListWidth(), 0);
    EXPECT_EQ(list.GetBuffer(), nullptr);
    ASSERT_EQ(list.SetListSize(40, 30, true), 0);
    EXPECT_NE(list.ResizeList(0x7FFFFFFF, 30), 0);
    EXPECT_EQ(list.GetListWidth(), 0);
    ASSERT_EQ(list.SetListSize(40, 30, true), 0);
    // Zero is a valid size for ResizeList and answers 0, unlike a negative one.
    EXPECT_EQ(list.ResizeList(40, 0), 0);
    EXPECT_EQ(list.GetListHeight(), 0);
    // This 50 by 60 size is the one the copy and the saved body are checked against below.
    EXPECT_EQ(list.ResizeList(50, 60), 0);
    EXPECT_EQ(list.GetListWidth(), 50);
    EXPECT_EQ(list.GetListHeight(), 60);

    // The values differ from each other, and one scroll position is negative, so swapped fields or
    // a lost sign would show.
    list.SetStyle(0x13);
    list.SetMargin(77);
    list.SetID(L"list");
    Fill(list, {10, 20, 30});
    list.SetScrollPos(12, KGLSprite::scrollVert);
    list.SetScrollPos(-3, KGLSprite::scrollHorz);
    // The copy takes over the settings (style, margin, size, buffering) but not the contents: it
    // starts without entries and at scroll position 0.
    std::unique_ptr<KGLObject> pObject(list.Duplicate());
    auto *pCopy = KSystem::TypedCast<KGLSpriteBasicList>(pObject.get());
    ASSERT_NE(pCopy, nullptr);
    EXPECT_EQ(pCopy->GetStyle(), 0x13u);
    EXPECT_EQ(pCopy->GetMargin(), 77);
    EXPECT_EQ(pCopy->GetListWidth(), 50);
    EXPECT_TRUE(pCopy->IsBuffered());
    EXPECT_EQ(pCopy->GetEntryCount(), 0u);
    EXPECT_EQ(pCopy->GetScrollPos(KGLSprite::scrollVert), 0);

    std::vector<uint8_t> body = kglx_test::SavedBytes(list);
    ASSERT_GE(body.size(), 28u);
    // The list's own fields are the last 28 bytes, seven words of four; what is saved ahead of
    // them is skipped here.
    const uint8_t *pList = body.data() + body.size() - 28;
    // In order: the buffered flag, style, width, height, margin, horizontal and vertical scroll
    // position. The position -3 is stored as the word 0xFFFFFFFD, hence the cast.
    const uint32_t expected[7] = {1, 0x13, 50, 60, 77, (uint32_t)-3, 12};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(SavedBody::GetWord(pList + 4 * i), expected[i]) << i;
    {
        kglx_test::FixedStream stream(body, body.size());
        // Loading restores the scroll positions, which Duplicate does not, but the entries are not
        // part of the body either way.
        List loaded;
        EXPECT_EQ(loaded.LoadObject(&stream), 0);
        EXPECT_EQ(loaded.GetStyle(), 0x13u);
        EXPECT_EQ(loaded.GetMargin(), 77);
        EXPECT_EQ(loaded.GetListHeight(), 60);
        EXPECT_TRUE(loaded.IsBuffered());
        EXPECT_EQ(loaded.GetScrollPos(KGLSprite::scrollHorz), -3);
        EXPECT_EQ(loaded.GetScrollPos(KGLSprite::scrollVert), 12);
        EXPECT_EQ(loaded.GetEntryCount(), 0u);
        EXPECT_EQ(std::wstring(loaded.GetID().GetBuffer(), loaded.GetID().GetLength()), L"list");
    }
    // A stored size past the image cap is answered, not dropped.
    std::vector<uint8_t> bad = body;
    // Twenty bytes from the end is byte 8 of the 28, the third word, which is the width.
    SavedBody::PutWord(bad.data() + bad.size() - 20, 0x7FFFFFFF);
    {
        kglx_test::FixedStream stream(bad, bad.size());
        List loaded;
        EXPECT_EQ(loaded.LoadObject(&stream), 1);
        EXPECT_EQ(loaded.GetListWidth(), 0);
        EXPECT_EQ(loaded.GetBuffer(), nullptr);
    }
    // So is a negative one, unbuffered.
    std::vector<uint8_t> negative = body;
    // Clears the buffered flag in the first word, so the refusal can't come from a buffer that
    // fails to be made and has to come from checking the height in the fourth word.
    SavedBody::PutWord(negative.data() + negative.size() - 28, 0);
    SavedBody::PutWord(negative.data() + negative.size() - 16, (uint32_t)-60);
    {
        kglx_test::FixedStream stream(negative, negative.size());
        List loaded;
        EXPECT_EQ(loaded.LoadObject(&stream), 1);
        EXPECT_EQ(loaded.GetListHeight(), 0);
    }
    // A zero size loads as no size; every cut of the body is refused.
    std::vector<uint8_t> none = body;
    // Only the width is zeroed, yet the height loads as 0 too. A size with one zero side is
    // dropped as a whole, and loading still succeeds.
    SavedBody::PutWord(none.data() + none.size() - 20, 0);
    {
        kglx_test::FixedStream stream(none, none.size());
        List loaded;
        EXPECT_EQ(loaded.LoadObject(&stream), 0);
        EXPECT_EQ(loaded.GetListWidth(), 0);
        EXPECT_EQ(loaded.GetListHeight(), 0);
    }
    // Steps through about 41 lengths from 0 up, always short of the full body. The lower limit of
    // 1 keeps the loop moving if the body has fewer than 41 bytes.
    for (size_t n = 0; n < body.size(); n += std::max<size_t>(1, body.size() / 41))
    {
        kglx_test::FixedStream cut(body, n);
        List target;
        EXPECT_EQ(target.LoadObject(&cut), 1) << n;
    }
}

// Preparation on a window sprite's worker -----------------------------------------------------

namespace {

// Entries whose memory is poisoned, never reused, when they are deleted, so
// that a preparation still running on a deleted entry sees the poison.
constexpr uint32_t kAlive = 0xA11FE00D;
// Taken by each access to the list of dead blocks, as entries can be deleted on one thread while
// another one looks at the count.
std::mutex g_quarantineLock;
std::vector<void *> g_quarantine;

// Detects a preparation that runs on a deleted entry. Because the destructor is virtual, deleting
// through the base pointer still reaches this class's operator delete, which poisons the block and
// keeps it, so a late read finds a wrong magic instead of reused memory.
class SlowEntry : public List::Entry
{
public:
    static void *operator new(size_t n) { return std::malloc(n); }
    // The fill turns m_nMagic into 0xDDDDDDDD, which differs from kAlive. The block is kept
    // instead of freed, so the number of kept blocks is also the number of deleted entries.
    static void operator delete(void *p, size_t n)
    {
        std::memset(p, 0xDD, n);
        std::lock_guard<std::mutex> guard(g_quarantineLock);
        g_quarantine.push_back(p);
    }
    // Call this only once the worker has stopped, since after it a late read would touch freed
    // memory. It uses free because operator new took the blocks from malloc.
    static void FreeQuarantine()
    {
        std::lock_guard<std::mutex> guard(g_quarantineLock);
        for (void *p : g_quarantine)
            std::free(p);
        g_quarantine.clear();
    }

    explicit SlowEntry(int nMilliseconds, KSystem::KSignalEvent *pStarted = nullptr)
        : m_nMilliseconds(nMilliseconds), m_pStarted(pStarted)
    {}
    // Invalidates the entry as soon as its destruction starts, before operator delete fills the
    // block.
    ~SlowEntry() override { m_nMagic = 0; }
    int32_t GetWidth() override { return 0; }
    int32_t GetHeight() override { return 20; }
    void Draw(List *, KGLPaintContextInterface *, const List::EntryRect &) override {}
    // Signals first and sleeps afterwards, so a test that waits for the signal acts while the
    // preparation is surely under way. It then needs the list's lock to finish, so a thread that
    // waits for it while keeping that lock would never be released.
    void PrepareToDraw(List *pList, const List::PrepareContext &context) override
    {
        m_nThread = GetCurrentThreadId();
        if (m_pStarted != nullptr)
            m_pStarted->SetSignal();
        ::Sleep(m_nMilliseconds);
        // Read before and under the lock, as an installing preparation does.
        if (m_nMagic != kAlive)
            ++s_nUsedAfterDelete;
        {
            SpriteLockProbe probe(pList);
            if (m_nMagic != kAlive)
                ++s_nUsedAfterDelete;
            m_bFinished = true;
        }
        // Called after the probe's scope has ended, so the base preparation starts without the
        // lock taken here.
        List::Entry::PrepareToDraw(pList, context);
    }

    // Ties the lock to a scope, so that it is released on leaving the block.
    struct SpriteLockProbe
    {
        explicit SpriteLockProbe(KGLSprite *p) : m_p(p) { m_p->Lock(-1); }
        ~SpriteLockProbe() { m_p->Unlock(); }
        KGLSprite *m_p;
    };

    uint32_t m_nMagic = kAlive;
    int m_nMilliseconds;
    KSystem::KSignalEvent *m_pStarted;
    std::atomic<uint32_t> m_nThread{0};
    std::atomic<bool> m_bFinished{false};
    // Shared by all slow entries, because the entry at fault is gone by the time of the check.
    // SetUp resets it and TearDown expects 0.
    static inline std::atomic<int> s_nUsedAfterDelete{0};
};

// Gives each test a list on the heap, attached to a window sprite that supplies the worker. The
// mutex and the signal are declared ahead of the window, so they are destroyed after it.
class SpriteListWorker : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_mutex.Create(), 0);
        ASSERT_EQ(m_started.Create(false), 0);
        SlowEntry::s_nUsedAfterDelete = 0;
        m_pList = new List;
        // The lock and the worker style are in place before the first entry is added, since adding
        // one near the view already asks for its preparation.
        m_pList->SetLock(&m_mutex);
        m_pList->SetStyle(List::stylePrepareOnWorker);
        ASSERT_EQ(m_pList->SetListSize(100, 100, false), 0);
        // Attached, not added: the fixture keeps ownership and deletes the list itself in
        // TearDown.
        m_window.AttachChild(m_pList);
    }
    void TearDown() override
    {
        // The list goes while the worker is still alive, so its destructor has to deal with open
        // jobs. The count is read only after the worker has stopped, when no preparation can raise
        // it any more, and the poisoned blocks are freed last.
        delete m_pList;
        m_window.StopWorker();
        EXPECT_EQ(SlowEntry::s_nUsedAfterDelete.load(), 0);
        SlowEntry::FreeQuarantine();
    }

    KSystem::KSharableMutex m_mutex;
    KSystem::KSignalEvent m_started;
    KGLWindowSprite m_window;
    List *m_pList = nullptr;
};

} // namespace

TEST_F(SpriteListWorker, PreparationsRunOnTheWorkerThread)
{
    List &list = *m_pList;
    // These eight entries reach down to 160 in a list of 100, and the default margin counts them
    // as near.
    for (int i = 0; i < 8; ++i)
        list.AddEntry(new SlowEntry(0));
    // Far entries ask for nothing.
    for (int i = 0; i < 100; ++i)
        list.AddEntry(new SlowEntry(0));
    // The results below are written by the worker, so they may be read only after it has run out
    // of jobs.
    m_window.WaitForWorker();
    EXPECT_TRUE(m_window.IsWorkerStarted());
    const uint32_t nWorker = static_cast<SlowEntry *>(list.GetEntry(0))->m_nThread.load();
    // The field starts at 0, so this separates "never prepared" from "prepared on some other
    // thread".
    EXPECT_NE(nWorker, 0u);
    EXPECT_NE(nWorker, (uint32_t)GetCurrentThreadId());
    for (int i = 0; i < 8; ++i)
    {
        auto *pEntry = static_cast<SlowEntry *>(list.GetEntry(i));
        EXPECT_EQ(pEntry->m_nThread.load(), nWorker) << i;
        EXPECT_TRUE(pEntry->m_bFinished.load()) << i;
        EXPECT_EQ(pEntry->GetPreparation(), nullptr) << i;
    }
    // Index 107 is the last of the 108 entries, and its thread field is still the initial 0.
    EXPECT_EQ(static_cast<SlowEntry *>(list.GetEntry(107))->m_nThread.load(), 0u);
    EXPECT_EQ(list.GetPendingJobCount(), 0);

    // Without the style, and in a list outside any window sprite, they run
    // at once on the calling thread.
    list.SetStyle(0);
    list.InsertEntry(0, new SlowEntry(0));
    EXPECT_EQ(static_cast<SlowEntry *>(list.GetEntry(0))->m_nThread.load(), (uint32_t)GetCurrentThreadId());
    List alone;
    // The style alone is not enough: with no window sprite above the list there is no worker, and
    // the preparation falls back to the calling thread.
    alone.SetStyle(List::stylePrepareOnWorker);
    ASSERT_EQ(alone.SetListSize(10, 10, false), 0);
    alone.AddEntry(new SlowEntry(0));
    EXPECT_EQ(static_cast<SlowEntry *>(alone.GetEntry(0))->m_nThread.load(), (uint32_t)GetCurrentThreadId());
}

TEST_F(SpriteListWorker, RemoveAllWhileAPreparationRunsDeletesNothingInUse)
{
    List &list = *m_pList;
    // The first entry keeps the worker busy for 150 ms, so the entries added after it queue up and
    // removal meets both a running and a waiting job.
    list.AddEntry(new SlowEntry(150, &m_started));
    for (int i = 0; i < 20; ++i)
        list.AddEntry(new SlowEntry(0));
    // The limit of 10000 makes a preparation that never starts fail the test instead of hanging
    // it.
    ASSERT_EQ(m_started.Wait(10000), 0);
    // The caller holds the lock twice, as a game thread inside its own
    // locked step would.
    ASSERT_EQ(list.Lock(-1), 0);
    ASSERT_EQ(list.Lock(-1), 0);
    // The running preparation needs the list's lock to finish. RemoveAllEntries therefore has to
    // give up both levels while it waits and take both back, which the lock count of 2 confirms;
    // giving up one level would block both threads.
    list.RemoveAllEntries();
    EXPECT_EQ(list.GetLockCount(), 2);
    EXPECT_EQ(list.GetEntryCount(), 0u);
    EXPECT_EQ(list.GetReleasedCount(), 0u);
    EXPECT_EQ(list.GetPendingJobCount(), 0);
    list.Unlock();
    list.Unlock();
    std::lock_guard<std::mutex> guard(g_quarantineLock);
    // One slow and twenty quick entries, all deleted by the time RemoveAllEntries returned.
    EXPECT_EQ(g_quarantine.size(), 21u);
}

TEST_F(SpriteListWorker, DetachEntryWaitsForItsRunningPreparation)
{
    List &list = *m_pList;
    list.AddEntry(new SlowEntry(150, &m_started));
    ASSERT_EQ(m_started.Wait(10000), 0);
    ASSERT_EQ(list.Lock(-1), 0);
    // Ownership passes to the caller, so the entry sits in a unique_ptr and is not counted among
    // the list's released entries.
    std::unique_ptr<List::Entry> pDetached(list.DetachEntry(0));
    // The lock was given up during the wait and is held once again on return, as it was before the
    // call.
    EXPECT_EQ(list.GetLockCount(), 1);
    list.Unlock();
    ASSERT_NE(pDetached, nullptr);
    auto *pSlow = static_cast<SlowEntry *>(pDetached.get());
    // The preparation ended before the entry was handed over.
    EXPECT_TRUE(pSlow->m_bFinished.load());
    // The entry is marked as released even though it lives on with the caller.
    EXPECT_TRUE(pSlow->IsReleased());
    EXPECT_EQ(list.GetEntryCount(), 0u);
    EXPECT_EQ(list.GetReleasedCount(), 0u);
    // Deleted by the caller at once: nothing touches it any more.
    pDetached.reset();

    // A queued preparation of a detached entry is cancelled, never run.
    m_started.ResetSignal();
    list.AddEntry(new SlowEntry(150, &m_started));
    ASSERT_EQ(m_started.Wait(10000), 0);
    // This one waits in the queue behind the 150 ms entry. It is deleted right after being
    // detached, so running its job later would be caught by the check in TearDown.
    list.InsertEntry(1, new SlowEntry(0));
    std::unique_ptr<List::Entry> pQueued(list.DetachEntry(1));
    ASSERT_NE(pQueued, nullptr);
    pQueued.reset();
    m_window.WaitForWorker();
    EXPECT_EQ(list.GetPendingJobCount(), 0);
}

TEST_F(SpriteListWorker, DestroyingTheListWaitsForItsJobs)
{
    m_pList->AddEntry(new SlowEntry(150, &m_started));
    for (int i = 0; i < 5; ++i)
        m_pList->AddEntry(new SlowEntry(10));
    ASSERT_EQ(m_started.Wait(10000), 0);
    // Returns only when the running job has ended and the queued ones are settled, so the six
    // entries are already deleted when the next lines count them.
    delete m_pList;
    // Makes the delete in TearDown a harmless no-op.
    m_pList = nullptr;
    std::lock_guard<std::mutex> guard(g_quarantineLock);
    EXPECT_EQ(g_quarantine.size(), 6u);
}

TEST_F(SpriteListWorker, AWindowSpriteDeletedWithItsListAndQueuedJobs)
{
    // The window owns a list whose jobs are running and queued when it goes.
    KGLWindowSprite *pWindow = new KGLWindowSprite;
    List *pList = new List;
    pList->SetLock(&m_mutex);
    pList->SetStyle(List::stylePrepareOnWorker);
    ASSERT_EQ(pList->SetListSize(100, 100, false), 0);
    // AddChild hands the list to the window, unlike the fixture's AttachChild, so deleting the
    // window deletes the list too. The mutex belongs to the fixture and outlives both.
    pWindow->AddChild(pList);
    pList->AddEntry(new SlowEntry(100, &m_started));
    for (int i = 0; i < 10; ++i)
        pList->AddEntry(new SlowEntry(5));
    ASSERT_EQ(m_started.Wait(10000), 0);
    // Here the worker and the list that has jobs on it go away in one call. The order inside must
    // let the jobs end first: the 1 + 10 entries are found deleted, and TearDown checks that none
    // was used afterwards.
    delete pWindow;
    std::lock_guard<std::mutex> guard(g_quarantineLock);
    EXPECT_EQ(g_quarantine.size(), 11u);
}

namespace {

// An entry whose preparations check the size copied into their context.
class SizeCheckEntry : public List::Entry
{
public:
    int32_t GetWidth() override { return 0; }
    int32_t GetHeight() override { return 20; }
    void Draw(List *, KGLPaintContextInterface *, const List::EntryRect &) override {}
    void PrepareToDraw(List *pList, const List::PrepareContext &context) override
    {
        ++s_nPrepared;
        // Width and height have to come from the same resize. A context of 60 by 100 matches
        // neither pair and counts as torn, though each number alone is valid.
        const bool bLarge = context.nWidth == 100 && context.nHeight == 100;
        const bool bSmall = context.nWidth == 60 && context.nHeight == 60;
        if (!bLarge && !bSmall)
            ++s_nTorn;
        List::Entry::PrepareToDraw(pList, context);
    }
    // Static and atomic: the sixteen entries share the totals, which the worker raises while the
    // test thread runs.
    static inline std::atomic<int> s_nPrepared{0};
    static inline std::atomic<int> s_nTorn{0};
};

} // namespace

TEST_F(SpriteListWorker, JobsCopyAWholeSizeWhileAnotherThreadResizes)
{
    // Another thread resizes the (buffered) list between two sizes while
    // this one requests preparations: each job carries one of the two.
    SizeCheckEntry::s_nPrepared = 0;
    SizeCheckEntry::s_nTorn = 0;
    std::atomic<bool> bStop{false};
    std::atomic<int> nResizeErrors{0};
    // Exceptions are caught inside the thread, because one that left it would end the whole test
    // program. They count as resize errors.
    std::thread resizer([&] {
        try
        {
            for (int i = 0; !bStop.load(); ++i)
            {
                // Even rounds use 60 and odd rounds 100, the two sizes PrepareToDraw accepts.
                const int32_t n = i % 2 == 0 ? 60 : 100;
                if (m_pList->SetListSize(n, n, true) != 0)
                    ++nResizeErrors;
            }
        }
        catch (...)
        {
            ++nResizeErrors;
        }
    });
    // Entries not in the list; each round's jobs all run before the next.
    std::vector<std::unique_ptr<SizeCheckEntry>> entries;
    for (int i = 0; i < 16; ++i)
        entries.emplace_back(new SizeCheckEntry);
    constexpr int kRounds = 60;
    for (int round = 0; round < kRounds; ++round)
    {
        for (auto &pEntry : entries)
        {
            // A preparation is asked for on entering the near state, so each round goes to far
            // first; setting near twice in a row would not be a new arrival.
            pEntry->SetState(m_pList, List::Entry::stateFar);
            pEntry->SetState(m_pList, List::Entry::stateNear);
        }
        // Without this wait, the next round's change to far could meet jobs still in the queue,
        // and the total would no longer be exactly 60 * 16 = 960.
        m_window.WaitForWorker();
    }
    bStop = true;
    // Joined before the counters are read and before the list can be destroyed.
    resizer.join();
    EXPECT_EQ(nResizeErrors.load(), 0);
    EXPECT_EQ(SizeCheckEntry::s_nPrepared.load(), kRounds * 16);
    EXPECT_EQ(SizeCheckEntry::s_nTorn.load(), 0) << "of " << SizeCheckEntry::s_nPrepared.load();
    EXPECT_EQ(m_pList->GetPendingJobCount(), 0);
}

// Menu list ---------------------------------------------------------------------------------------

namespace {

// The XML text in ReadMenuStyleOverTheDefaults spells this name out, so the two must be changed
// together.
const wchar_t kMenuFace[] = L"MenuListTestFace";

// Narrow letters advance 10 and cells are 20 high (the fake font); the
// letter 'Z' waits at the gate while it is closed.
class GateFont : public kglx_test::FakeFont
{
public:
    // Static, because CreateFontObject makes further GateFont objects that have to obey the same
    // gate. Null means that no glyph waits.
    static inline KSystem::KSignalEvent *s_pGate = nullptr;
    static inline KSystem::KSignalEvent *s_pAtGate = nullptr;

    KGLFontObject *CreateFontObject(const KGLFontStyle &) override { return new GateFont; }
    int DrawGlyph(uint8_t *pImage, uint32_t nBytes, KGLGlyphMetrics *pMetrics, wchar_t code) override
    {
        // Only calls that pass an image buffer stop here; calls with a null image go straight
        // through. The first signal tells the test that the font has been entered, and the wait is
        // limited so that a gate left closed can't hang the worker for good.
        if (code == L'Z' && pImage != nullptr && s_pGate != nullptr)
        {
            if (s_pAtGate != nullptr)
                s_pAtGate->SetSignal();
            s_pGate->Wait(10000);
        }
        return kglx_test::FakeFont::DrawGlyph(pImage, nBytes, pMetrics, code);
    }
};

class SpriteMenuList : public font_test::FontTablesTest
{
protected:
    void SetUp() override
    {
        font_test::FontTablesTest::SetUp();
        // Registered after the base SetUp, so that the face name used by Style resolves to the
        // gate font.
        KGLFont::AddStockFont(kMenuFace, new GateFont);
    }

    // The four margins differ so that a mixed-up side changes a result, and each colour is
    // 0xFF000010 plus its index, so a filled colour names the state it was drawn for.
    static KGLSpriteMenuList::MenuStyle Style(uint32_t nType)
    {
        KGLSpriteMenuList::MenuStyle style;
        style.textStyle.textStyle.font.face = kMenuFace;
        style.textStyle.textStyle.font.size = 20;
        style.nMenuType = nType;
        style.nItemHeight = 30;
        style.marginLeft = 4;
        style.marginTop = 2;
        style.marginRight = 6;
        style.marginBottom = 3;
        for (int i = 0; i < KGLSpriteMenuList::colorCount; ++i)
            style.colors[i] = 0xFF000010u + (uint32_t)i;
        return style;
    }

    // An unchecked cast, for menu lists whose entries came from AddMenuItem.
    static KGLSpriteMenuList::MenuEntry *Item(KGLSpriteMenuList &menu, int32_t i)
    {
        return static_cast<KGLSpriteMenuList::MenuEntry *>(menu.GetEntry(i));
    }
};

// Replaces a null buffer by an empty text, because a wstring must not be built from a null
// pointer.
std::wstring Text(const KSystem::KString &s)
{
    return std::wstring(s.GetBuffer() != nullptr ? s.GetBuffer() : L"", s.GetLength());
}

} // namespace

TEST_F(SpriteMenuList, ClicksSendCommandsByTheMenuType)
{
    kglx_test::TestClockScope clock;
    // One step is a click on an item; with bDouble a second click follows and only its commands
    // are compared. The values are the codes expected, one for each command, and selected is the
    // state of the three items afterwards.
    struct Step
    {
        int32_t item;
        bool bDouble;
        std::vector<int64_t> values;
        std::vector<bool> selected;
    };
    // A button sends 0 and selects nothing. In the check menu a double click toggles twice: item 1
    // is on from the step before, the first click turns it off and the second on again, so the
    // last code is 1. A radio item that is already selected sends nothing. Without an item command
    // or a list ID nothing is sent, yet the selection still changes; with the ID the command is
    // "menu\menu".
    const struct
    {
        const char *pszName;
        uint32_t nType;
        bool bCommands;
        const wchar_t *pwszID;
        std::vector<Step> steps;
    } cases[] = {
        {"button",
         KGLSpriteMenuList::menuButton,
         true,
         nullptr,
         {{0, false, {0}, {false, false, false}}, {0, true, {0}, {false, false, false}}}},
        {"check",
         KGLSpriteMenuList::menuCheck,
         true,
         nullptr,
         {{1, false, {1}, {false, true, false}},
          {1, true, {1}, {false, true, false}},
          {2, false, {1}, {false, true, true}}}},
        {"radio",
         KGLSpriteMenuList::menuRadio,
         true,
         nullptr,
         {{1, false, {1}, {false, true, false}},
          {1, false, {}, {false, true, false}},
          {2, false, {1}, {false, false, true}}}},
        {"check without names",
         KGLSpriteMenuList::menuCheck,
         false,
         nullptr,
         {{0, false, {}, {true, false, false}}, {0, true, {}, {true, false, false}}}},
        {"button with the list's ID",
         KGLSpriteMenuList::menuButton,
         false,
         L"menu",
         {{2, false, {0}, {false, false, false}}}},
    };
    for (const auto &c : cases)
    {
        CommandSink sink;
        auto *pMenu = new KGLSpriteMenuList;
        pMenu->SetMenuStyle(Style(c.nType));
        ASSERT_EQ(pMenu->SetListSize(200, 120, false), 0);
        if (c.pwszID != nullptr)
            pMenu->SetID(c.pwszID);
        sink.AddChild(pMenu);
        for (int i = 0; i < 3; ++i)
            pMenu->AddMenuItem(L"item", c.bCommands ? (L"cmd" + std::to_wstring(i)).c_str() : L"", 10 + i, -1 - i);
        for (const Step &s : c.steps)
        {
            sink.m_commands.clear();
            // A full second between steps keeps a step's first click from pairing with the
            // previous step. The 100 ms further down make a pair on purpose.
            kglx_test::g_nTestNow += 1000;
            // Items are 30 high, so item 2 is clicked at 70, inside its 60 to 90.
            const double y = 30.0 * s.item + 10;
            pMenu->OnLButtonDown(5, y, 0);
            pMenu->OnLButtonUp(5, y, 0);
            if (s.bDouble)
            {
                sink.m_commands.clear();
                kglx_test::g_nTestNow += 100;
                pMenu->OnLButtonDown(5, y, 0);
                pMenu->OnLButtonUp(5, y, 0);
            }
            ASSERT_EQ(sink.m_commands.size(), s.values.size()) << c.pszName << " item " << s.item;
            for (size_t k = 0; k < s.values.size(); ++k)
            {
                const auto &command = sink.m_commands[k];
                const std::wstring name = c.bCommands ? L"cmd" + std::to_wstring(s.item) : L"menu\\menu";
                EXPECT_EQ(command.name, name) << c.pszName;
                EXPECT_EQ(command.nCode, s.values[k]) << c.pszName;
                // The item's second number goes in the high half and the first in the low half:
                // for item 1 these are -2 and 11. Going through uint32_t keeps the sign bits of a
                // negative number out of the other half.
                const int64_t nParam = (int64_t)(((uint64_t)(uint32_t)(-1 - s.item) << 32) | (uint32_t)(10 + s.item));
                EXPECT_EQ(command.nParam, nParam) << c.pszName;
            }
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(pMenu->IsSelected(i), s.selected[i]) << c.pszName << " item " << s.item << " " << i;
        }
    }
}

TEST_F(SpriteMenuList, TextAreaPreparationAndGeometry)
{
    KGLSpriteMenuList menu;
    menu.SetMenuStyle(Style(KGLSpriteMenuList::menuButton));
    const struct
    {
        // The area is the list width less the side margins and the item height less the other two:
        // 200 - 4 - 6 = 190 and 30 - 2 - 3 = 25. A width of 5 would give -5, so the font size of
        // 20 is used instead.
        int32_t nWidth, nAreaW, nAreaH;
    } areas[] = {{200, 190, 25}, {30, 20, 25}, {5, 20, 25}};
    for (const auto &a : areas)
    {
        ASSERT_EQ(menu.SetListSize(a.nWidth, 100, false), 0);
        KGLSize area;
        menu.GetTextArea(&area);
        EXPECT_EQ(area.w, a.nAreaW) << a.nWidth;
        EXPECT_EQ(area.h, a.nAreaH) << a.nWidth;
    }
    // Margins taller than the item: as high as the font size too.
    KGLSpriteMenuList::MenuStyle tall = Style(KGLSpriteMenuList::menuButton);
    // 30 - 40 - 3 is negative, so the height falls back to the font size.
    tall.marginTop = 40;
    menu.SetMenuStyle(tall);
    KGLSize area;
    menu.GetTextArea(&area);
    EXPECT_EQ(area.h, 20);

    menu.SetMenuStyle(Style(KGLSpriteMenuList::menuButton));
    ASSERT_EQ(menu.SetListSize(200, 100, false), 0);
    EXPECT_EQ(menu.AddMenuItem(L"abc", L"a", 0, 0), 0);
    // An empty text is accepted and takes an index, so an item's position doesn't depend on
    // whether it can be drawn.
    EXPECT_EQ(menu.AddMenuItem(L"", L"b", 0, 0), 1);
    KGLSpriteMenuList::MenuEntry *pItem = Item(menu, 0);
    // Ready at once, because this menu has no worker and the preparation ran inside AddMenuItem.
    ASSERT_TRUE(pItem->IsPrepared());
    ASSERT_NE(pItem->GetPreparedImage(), nullptr);
    EXPECT_EQ(pItem->GetHeight(), 30);
    EXPECT_EQ(menu.GetTotalHeight(), 60);
    KGLImageInfo info;
    ASSERT_EQ(pItem->GetPreparedImage()->GetImageInfo(&info), 0);
    // Three narrow letters: boxes at 1 + 10 k, 8 wide, 14 high from 3.
    EXPECT_EQ(info.width, 28);
    EXPECT_EQ(info.height, 14);
    EXPECT_EQ(pItem->GetTextBox().x, 1);
    EXPECT_EQ(pItem->GetTextBox().y, 3);
    // The box's x and y place the ink, but its width and height are the whole text area and not
    // the image size.
    EXPECT_EQ(pItem->GetTextBox().width, 190);
    EXPECT_EQ(pItem->GetTextBox().height, 25);
    // Side margins 4 and 6, the image's 28 and the ink offset of 1 make 39. The empty item has
    // width 0, so 39 is also the list's maximum.
    EXPECT_EQ(pItem->GetWidth(), 4 + 6 + 28 + 1);
    EXPECT_EQ(menu.GetMaxEntryWidth(), 39);
    // The same text rendered by the list matches the preparation.
    KGLImage image;
    List::EntryRect box = {0, 0, 0, 0};
    EXPECT_EQ(menu.RenderText(&image, &box, &area, L"abc"), 0);
    EXPECT_EQ(box.x, 1);
    EXPECT_EQ(area.w, 190);
    EXPECT_EQ(menu.RenderText(&image, &box, &area, L""), 1);
    // Empty text: never an image.
    EXPECT_FALSE(Item(menu, 1)->IsPrepared());
    EXPECT_EQ(Item(menu, 1)->GetWidth(), 0);

    // A new text drops the image and prepares again (the entry is near).
    pItem->SetText(&menu, L"abcdef");
    ASSERT_TRUE(pItem->IsPrepared());
    ASSERT_EQ(pItem->GetPreparedImage()->GetImageInfo(&info), 0);
    // Six letters: the last box starts at 51 and ends at 59, less the first offset of 1.
    EXPECT_EQ(info.width, 58);

    // Alignment: right and centred, bottom and centred.
    KGLSpriteMenuList::MenuStyle aligned = Style(KGLSpriteMenuList::menuButton);
    // The area is 190 by 25 and the content 40 by 10, leaving 150 and 15 to distribute from the
    // origin (7, 9). Centring takes half of each, 75 and 7, the odd pixel being dropped. The last
    // row behaves like the first and stays at the origin.
    const struct
    {
        uint16_t align;
        uint32_t box;
        int32_t x, y;
    } aligns[] = {{0, 0, 7, 9}, {1, 0x10, 7 + 190 - 40, 9 + 25 - 10}, {2, 0x20, 7 + 75, 9 + 7}, {3, 0x30, 7, 9}};
    for (const auto &a : aligns)
    {
        aligned.textStyle.textStyle.context.typeAlignment = a.align;
        aligned.textStyle.textStyle.boxAlign = a.box;
        menu.SetMenuStyle(aligned);
        KGLPoint out;
        menu.AlignText(&out, KGLPoint(7, 9), KGLSize(40, 10));
        EXPECT_EQ(out.x, a.x) << a.align;
        EXPECT_EQ(out.y, a.y) << a.align;
    }
}

TEST_F(SpriteMenuList, DrawingByState)
{
    KGLSpriteMenuList menu;
    menu.SetMenuStyle(Style(KGLSpriteMenuList::menuCheck));
    ASSERT_EQ(menu.SetListSize(100, 200, false), 0);
    // Six items of 30 take 180 of the 200 pixels, so each one is painted without scrolling.
    for (int i = 0; i < 6; ++i)
        menu.AddMenuItem(i == 5 ? L"" : L"ab", L"c", 0, 0);
    // normal, focused, selected, selected and focused, disabled, selected
    // and disabled (empty text).
    menu.SetFocus(1, true);
    // Set on the entry itself, because SetFocus on the list would move the focus away from item 1.
    Item(menu, 3)->SetFocused(true);
    Item(menu, 2)->SetSelected(true);
    Item(menu, 3)->SetSelected(true);
    menu.SetDisabled(4, true);
    menu.SetDisabled(5, true);
    Item(menu, 5)->SetSelected(true);
    // Value 4 is left out; it belongs to a pressed item and is checked at the end of the test.
    // Disabled outranks normal, and disabled with selected has a value of its own.
    const int states[6] = {0, 1, 2, 3, 5, 6};
    kglx_test::SpriteTestRenderer renderer;
    menu.PaintChildren(&renderer, nullptr, 0);
    const std::vector<std::string> fills = renderer.CallsOf("FillRectangle");
    ASSERT_EQ(fills.size(), 6u);
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ(Item(menu, i)->DisplayState(), states[i]) << i;
        // Each fill spans the whole list width, not just the item's text, and its colour is the
        // base colour plus the state number.
        const std::string expected = "FillRectangle(0, " + std::to_string(30 * i) + ", 100, 30, " +
                                     std::to_string(0xFF000010u + states[i]) + ", 0, 256)";
        EXPECT_EQ(fills[i], expected) << i;
    }
    // Five texts; the disabled one at transparency 128; none for the empty
    // text.
    const std::vector<std::string> draws = renderer.CallsOf("DrawImage");
    ASSERT_EQ(draws.size(), 5u);
    // Both prefixes are exactly 14 characters long, so a single comparison length serves the faded
    // item and the opaque ones.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(draws[i].compare(0, 14, i == 4 ? "DrawImage(128," : "DrawImage(0, 0"), 0) << draws[i];
    // A pressed item and a zero colour: the fill is skipped for colour 0.
    KGLSpriteMenuList::MenuStyle style = Style(KGLSpriteMenuList::menuCheck);
    // Only item 0 is in the normal state, so exactly one of the six fills drops out.
    style.colors[KGLSpriteMenuList::colorNormal] = 0;
    menu.SetMenuStyle(style);
    // Item 1 is still focused, so the result 4 shows that pressed takes precedence over focused.
    Item(menu, 1)->OnPress(&menu);
    EXPECT_EQ(Item(menu, 1)->DisplayState(), 4);
    // A fresh renderer, so the calls of the first paint are not counted again.
    kglx_test::SpriteTestRenderer second;
    menu.PaintChildren(&second, nullptr, 0);
    EXPECT_EQ(second.CallsOf("FillRectangle").size(), 5u);
}

TEST_F(SpriteMenuList, ReadMenuStyleOverTheDefaults)
{
    KSystem::KXMLDocument document;
    // Some attributes are left out on purpose: the checks below expect 0 for the missing text_y,
    // margin_top and focus colour, next to the values that are given.
    ASSERT_EQ(document.ParseText(
                  L"<style><font face=\"MenuListTestFace\" size=\"18\"/>"
                  L"<menu menu_type=\"radio\" text_x=\"3\" margin_left=\"5\" margin_bottom=\"7\" height=\"40\">"
                  L"<back_color normal_hex=\"ff102030\" sel_disabled_hex=\"80000001\"/></menu></style>",
                  nullptr),
              0);
    KSystem::KXMLDocument *pStyle = document.GetChild(L"style");
    ASSERT_NE(pStyle, nullptr);
    KGLSpriteMenuList menu;
    menu.ReadMenuStyle(*pStyle);
    const KGLSpriteMenuList::MenuStyle &style = menu.GetMenuStyle();
    EXPECT_EQ(style.nMenuType, KGLSpriteMenuList::menuRadio);
    EXPECT_EQ(style.xText, 3);
    EXPECT_EQ(style.yText, 0);
    EXPECT_EQ(style.marginLeft, 5);
    EXPECT_EQ(style.marginTop, 0);
    EXPECT_EQ(style.marginBottom, 7);
    EXPECT_EQ(style.nItemHeight, 40);
    // The colours are read as hexadecimal text without a prefix, alpha first.
    EXPECT_EQ(style.colors[KGLSpriteMenuList::colorNormal], 0xFF102030u);
    EXPECT_EQ(style.colors[KGLSpriteMenuList::colorFocus], 0u);
    EXPECT_EQ(style.colors[KGLSpriteMenuList::colorSelDisabled], 0x80000001u);
    EXPECT_EQ(style.textStyle.textStyle.font.size, 18);
    EXPECT_EQ(Text(KSystem::KString(style.textStyle.textStyle.font.face)), kMenuFace);

    // Without a menu element the menu fields keep their defaults; an
    // unknown type keeps the type.
    KSystem::KXMLDocument plain;
    ASSERT_EQ(plain.ParseText(L"<style><menu menu_type=\"wheel\"/></style>", nullptr), 0);
    KGLSpriteMenuList other;
    other.ReadMenuStyle(*plain.GetChild(L"style"));
    EXPECT_EQ(other.GetMenuStyle().nMenuType, KGLSpriteMenuList::menuButton);
    // No height is given in this element, so the default of 32 stays.
    EXPECT_EQ(other.GetMenuStyle().nItemHeight, 32);

    // The factory makes menu lists; a duplicate keeps the style, not the
    // items, and the style's face is the copy's own.
    std::unique_ptr<NSLObject> pMade(KGLObject::NewObject(L"KovaraGL::KGLSpriteMenuList"));
    ASSERT_NE(pMade, nullptr);
    EXPECT_NE(KSystem::TypedCast<KGLSpriteMenuList>(pMade.get()), nullptr);
    menu.AddMenuItem(L"x", L"x", 0, 0);
    std::unique_ptr<KGLObject> pCopy(menu.Duplicate());
    auto *pMenuCopy = KSystem::TypedCast<KGLSpriteMenuList>(pCopy.get());
    ASSERT_NE(pMenuCopy, nullptr);
    EXPECT_EQ(pMenuCopy->GetEntryCount(), 0u);
    EXPECT_EQ(pMenuCopy->GetMenuStyle().nItemHeight, 40);
    EXPECT_EQ(pMenuCopy->GetMenuStyle().colors[0], 0xFF102030u);
    // This compares addresses while the next line compares the text. Equal text at a different
    // address means the copy doesn't depend on the original menu for its face name.
    EXPECT_NE(pMenuCopy->GetMenuStyle().textStyle.textStyle.font.face, style.textStyle.textStyle.font.face);
    EXPECT_EQ(Text(KSystem::KString(pMenuCopy->GetMenuStyle().textStyle.textStyle.font.face)), kMenuFace);
}

TEST_F(SpriteMenuList, AnItemReleasedDuringItsPreparationDiscardsTheResult)
{
    KSystem::KSignalEvent gate, atGate;
    ASSERT_EQ(gate.Create(false), 0);
    ASSERT_EQ(atGate.Create(false), 0);
    // Closes the gate before any item exists, so the first text with a 'Z' is certain to stop at
    // it.
    GateFont::s_pGate = &gate;
    GateFont::s_pAtGate = &atGate;
    // Clears the static pointers on each way out, including a failed ASSERT that returns early.
    // They point at signals local to this test, and a later test drawing a 'Z' would otherwise use
    // destroyed ones.
    struct Ungate
    {
        ~Ungate()
        {
            GateFont::s_pGate = nullptr;
            GateFont::s_pAtGate = nullptr;
        }
    } ungate;
    KSystem::KSharableMutex mutex;
    ASSERT_EQ(mutex.Create(), 0);
    KGLWindowSprite window;
    {
        // The inner scope destroys the menu while the window and its worker still exist; the
        // mutex, declared outside, outlives the menu that locks it.
        KGLSpriteMenuList menu;
        menu.SetLock(&mutex);
        menu.SetStyle(List::stylePrepareOnWorker);
        menu.SetMenuStyle(Style(KGLSpriteMenuList::menuButton));
        ASSERT_EQ(menu.SetListSize(200, 100, false), 0);
        window.AttachChild(&menu);
        // The 'Z' holds this item's preparation inside the font, and the second item has to queue
        // behind it.
        menu.AddMenuItem(L"aZ", L"a", 0, 0);
        menu.AddMenuItem(L"b", L"b", 0, 0);
        ASSERT_EQ(atGate.Wait(10000), 0);
        // The preparation is inside the font; the entry leaves meanwhile.
        std::thread opener([&] {
            ::Sleep(100);
            // Opened from another thread, because DetachEntry blocks until the running preparation
            // ends and could never open the gate itself. The pause gives DetachEntry time to
            // release the entry while the glyph is still being drawn.
            gate.SetSignal();
        });
        std::unique_ptr<List::Entry> pEntry(menu.DetachEntry(0));
        opener.join();
        ASSERT_NE(pEntry, nullptr);
        auto *pItem = static_cast<KGLSpriteMenuList::MenuEntry *>(pEntry.get());
        // The rendering did finish, but for an entry already released, so its image is thrown away
        // instead of being installed.
        EXPECT_FALSE(pItem->IsPrepared());
        EXPECT_EQ(pItem->GetPreparedImage(), nullptr);
        // The other item was prepared on the worker and installed.
        window.WaitForWorker();
        // After the detachment, index 0 is the item "b", whose queued preparation was unaffected
        // by its neighbour leaving.
        EXPECT_TRUE(Item(menu, 0)->IsPrepared());
        EXPECT_EQ(menu.GetPendingJobCount(), 0);
    }
    window.StopWorker();
}
