// Input routing through a sprite tree: hit tests, the order of listeners,
// handlers and children, hover and capture, the key focus and its
// navigation, input-method positions and command paths.
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_listener.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// Tests compare complete logs, so order, missing events and extra events all matter.
typedef std::vector<std::string> Log;

// A sprite that writes every event it gets into a shared log.
class LoggedSprite : public KGLSprite
{
public:
    // The log is borrowed and has to outlive the sprite, so the tests declare it first. The
    // priority sets the place among siblings: a lower one comes earlier in the child order.
    LoggedSprite(Log *pLog, const char *pszName, int32_t nPriority = 0) : m_pLog(pLog), m_name(pszName)
    {
        ChangePriority(nPriority);
    }
    // A sprite hit inside x, y, width, height of its parent.
    LoggedSprite(Log *pLog, const char *pszName, int32_t x, int32_t y, int32_t w, int32_t h, int32_t nPriority = 0)
        : LoggedSprite(pLog, pszName, nPriority)
    {
        // The position is in the parent's coordinates, the clickable rectangle in the sprite's
        // own, hence its origin of 0, 0. A child at (10, 10) of size 20 x 20 gets the parent's
        // point (15, 12) as (5, 2).
        SetPosition(x, y);
        SetClickableRect(KGLSpriteRect{0, 0, w, h});
    }

    bool OnMouseMove(double x, double y, uint64_t nFlags) override
    {
        // Logged before the base call, which routes the event on to the children, so a parent
        // stands before its children in the log.
        Note("move", x, y);
        return KGLSprite::OnMouseMove(x, y, nFlags);
    }
    void OnMouseLeave(uint64_t nFlags) override
    {
        m_pLog->push_back(m_name + ".leave");
        KGLSprite::OnMouseLeave(nFlags);
    }
    bool OnButtonDown(double x, double y, uint64_t nFlags) override
    {
        Note("down", x, y);
        return KGLSprite::OnButtonDown(x, y, nFlags);
    }
    bool OnLButtonDown(double x, double y, uint64_t nFlags) override
    {
        m_pLog->push_back(m_name + ".ldown");
        // The base handler stands first in the expression, so it runs even when m_bConsumeHandler
        // is set; the flag only turns the answer into "consumed".
        return KGLSprite::OnLButtonDown(x, y, nFlags) || m_bConsumeHandler;
    }
    bool OnLButtonUp(double, double, uint64_t) override
    {
        m_pLog->push_back(m_name + ".lup");
        return false;
    }
    bool OnRButtonDblClk(double, double, uint64_t) override
    {
        m_pLog->push_back(m_name + ".rdbl");
        return false;
    }
    void OnMouseCaptureReleased() override { m_pLog->push_back(m_name + ".released"); }
    void OnSetKeyFocus() override { m_pLog->push_back(m_name + ".focus"); }
    void OnKillKeyFocus() override
    {
        m_pLog->push_back(m_name + ".kill");
        KGLSprite::OnKillKeyFocus();
    }

    bool m_bConsumeHandler = false;

private:
    // Rounds to whole numbers so that mapped floating-point coordinates can be compared as text.
    void Note(const char *pszEvent, double x, double y)
    {
        m_pLog->push_back(m_name + "." + pszEvent + "(" + std::to_string(std::lround(x)) + "," +
                          std::to_string(std::lround(y)) + ")");
    }

    Log *m_pLog;
    std::string m_name;
};

// Overrides the general button hooks rather than those of a single button, so it logs one entry
// per phase whatever the button is. Down, up and double-click share the same texts, and the tests
// clear the log between them.
class LoggedMouseListener : public KGLSpriteMouseListener
{
public:
    explicit LoggedMouseListener(Log *pLog) : m_pLog(pLog) {}
    bool OnButtonDown(KGLSprite *, double, double, uint64_t) override { return Note("listener.On"); }
    bool OnButtonUp(KGLSprite *, double, double, uint64_t) override { return Note("listener.On"); }
    bool OnButtonDblClk(KGLSprite *, double, double, uint64_t) override { return Note("listener.On"); }
    bool AfterButtonDown(KGLSprite *, double, double, uint64_t) override { return Note("listener.After"); }
    bool AfterButtonUp(KGLSprite *, double, double, uint64_t) override { return Note("listener.After"); }
    bool AfterButtonDblClk(KGLSprite *, double, double, uint64_t) override { return Note("listener.After"); }

private:
    bool Note(const char *psz)
    {
        m_pLog->push_back(psz);
        // Answering false keeps the walk going to the handler, the children and the After call.
        return false;
    }
    Log *m_pLog;
};

class CommandRecorder : public KGLSpriteKeyListener
{
public:
    bool OnCommand(KGLSprite *, const wchar_t *pwszCommand, int64_t, int64_t, int32_t, int32_t) override
    {
        // Stores a copy of the text, so the record doesn't depend on the life of the pointer
        // passed in. Answering true marks the command as taken.
        m_commands.push_back(pwszCommand);
        return true;
    }
    std::vector<std::wstring> m_commands;
};

// A 4 x 4 image, 32-bit with alpha, every pixel of the given alpha.
struct AlphaImage
{
    KGLImage image;
    // The size defaults to 4, but the arrow-key test asks for 10. The colour bytes are 0: alpha 7
    // gives the pixel 0x07000000.
    explicit AlphaImage(uint8_t nAlpha = 0xFF, int32_t nSize = 4)
    {
        EXPECT_EQ(image.CreateImage(nSize, nSize, formatARGB, 32, 0, 1, 0), 0);
        // Widened before the shift, because 0xFF << 24 doesn't fit in a signed int.
        const uint32_t nPixel = (uint32_t)nAlpha << 24;
        image.FillImage(&nPixel, nullptr);
    }
};

} // namespace

// Every row starts from the same two sprites, A and B, both covering 0 to 10 of the root with A in
// front. B behind A tells a click that is let through from one that is blocked.
TEST(SpriteInput, HitTestsAsATable)
{
    struct Case
    {
        const char *pszName;
        std::function<void(KGLSprite &, LoggedSprite &, LoggedSprite &)> setup;
        double x, y;
        // "A", "B" or "" (nothing hit).
        const char *pszHit;
    };
    // Declared outside the loop because the setups attach the images by pointer to sprites that
    // live for one row.
    AlphaImage clear(0);
    AlphaImage alpha7(7);
    AlphaImage alpha8(8);
    const Case cases[] = {
        {"the lower index of two overlapping children", [](KGLSprite &, LoggedSprite &, LoggedSprite &) {}, 5, 5, "A"},
        {"transparency 256 lets the click through",
         [](KGLSprite &, LoggedSprite &a, LoggedSprite &) { a.SetTransparency(256); }, 5, 5, "B"},
        {"hit_transparency lets the click through",
         [](KGLSprite &, LoggedSprite &a, LoggedSprite &) { a.ModifyFlags(KGLSprite::flagHitTransparent, 0); }, 5, 5,
         "B"},
        {"a missed modal_end child blocks the ones behind",
         [](KGLSprite &, LoggedSprite &a, LoggedSprite &) {
             // Moves A away from the point, so the empty result comes from the flag and not from A
             // being hit. B still covers (5, 5).
             a.SetPosition(50, 50);
             a.ModifyFlags(KGLSprite::flagModalEnd, 0);
         },
         5, 5, ""},
        {"an invisible child lets the click through",
         [](KGLSprite &, LoggedSprite &a, LoggedSprite &) { a.SetVisible(false); }, 5, 5, "B"},
        {"alpha 7 misses",
         [&](KGLSprite &, LoggedSprite &a, LoggedSprite &b) {
             // An empty clickable rectangle leaves the decision to the image. B is moved away so
             // that it can't be hit in A's place.
             a.SetClickableRect(KGLSpriteRect{0, 0, 0, 0});
             a.AttachImage(&alpha7.image, nullptr);
             b.SetPosition(50, 50);
         },
         1, 1, ""},
        {"alpha 8 hits",
         [&](KGLSprite &, LoggedSprite &a, LoggedSprite &) {
             a.SetClickableRect(KGLSpriteRect{0, 0, 0, 0});
             a.AttachImage(&alpha8.image, nullptr);
         },
         1, 1, "A"},
        {"outside the image, inside the clickable rectangle",
         [&](KGLSprite &, LoggedSprite &a, LoggedSprite &b) {
             // The point (8, 8) lies outside the 4 x 4 image but inside the 10 x 10 rectangle, and
             // the rectangle is enough.
             a.AttachImage(&clear.image, nullptr);
             b.SetPosition(50, 50);
         },
         8, 8, "A"},
        {"a transparent image is hit where a child of it is",
         [&](KGLSprite &, LoggedSprite &a, LoggedSprite &b) {
             a.SetClickableRect(KGLSpriteRect{0, 0, 0, 0});
             a.AttachImage(&clear.image, nullptr);
             // Moves B from the root to A. The hit is reported as A although B was what made it
             // count: the root answers with its own child, not with the deepest sprite.
             a.AttachChild(&b);
             b.SetPosition(0, 0);
             b.SetClickableRect(KGLSpriteRect{0, 0, 20, 20});
         },
         2, 2, "A"},
        {"the right edge of the image counts as inside",
         [&](KGLSprite &, LoggedSprite &a, LoggedSprite &b) {
             // x = 4 equals the image width. The image probe treats that as outside, but the
             // search among the children still accepts it.
             a.SetClickableRect(KGLSpriteRect{0, 0, 0, 0});
             a.AttachImage(&clear.image, nullptr);
             a.AttachChild(&b);
             b.SetPosition(0, 0);
             b.SetClickableRect(KGLSpriteRect{0, 0, 20, 20});
         },
         4, 2, "A"},
        {"past the right edge the image hides its children",
         [&](KGLSprite &, LoggedSprite &a, LoggedSprite &b) {
             // x = 4.5 lies within the child's 20 x 20 rectangle, yet the search doesn't get that
             // far because the point is past the parent's image.
             a.SetClickableRect(KGLSpriteRect{0, 0, 0, 0});
             a.AttachImage(&clear.image, nullptr);
             a.AttachChild(&b);
             b.SetPosition(0, 0);
             b.SetClickableRect(KGLSpriteRect{0, 0, 20, 20});
         },
         4.5, 2, ""},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        Log log;
        KGLSprite root;
        LoggedSprite a(&log, "A", 0, 0, 10, 10, 0);
        LoggedSprite b(&log, "B", 0, 0, 10, 10, 1);
        root.AttachChild(&a);
        root.AttachChild(&b);
        c.setup(root, a, b);
        K2DVector point(c.x, c.y);
        KGLSprite *pHit = root.GetHitSpriteAt(point);
        // The question mark stands for any other sprite, such as the root itself, and matches no
        // expected value.
        const std::string hit = pHit == &a ? "A" : pHit == &b ? "B" : pHit == nullptr ? "" : "?";
        EXPECT_EQ(hit, c.pszHit);
    }

    // The probe alone: the right and bottom edges are outside the image.
    EXPECT_FALSE(KGLSprite::ProbeImagePixel(&alpha7.image, 1, 1, false));
    EXPECT_TRUE(KGLSprite::ProbeImagePixel(&alpha8.image, 1, 1, false));
    // 3.9 is cut to pixel 3, the last one in each direction.
    EXPECT_TRUE(KGLSprite::ProbeImagePixel(&alpha8.image, 3.9, 3.9, false));
    EXPECT_FALSE(KGLSprite::ProbeImagePixel(&alpha8.image, 4, 0, false));
    EXPECT_FALSE(KGLSprite::ProbeImagePixel(&alpha8.image, 0, 4, false));
    EXPECT_FALSE(KGLSprite::ProbeImagePixel(&alpha8.image, -1, 0, false));
    // A grey image with the grey option: above 127.
    KGLImage grey;
    ASSERT_EQ(grey.CreateImage(2, 1, formatGray, 8, 0, 1, 0), 0);
    KGLImageInfo locked;
    KGLImageRect row(0, 0, 2, 1);
    uint8_t *pRow = grey.LockBuffer(&locked, lockWrite, &row);
    ASSERT_NE(pRow, nullptr);
    // 127 and 128 stand on either side of the grey threshold.
    pRow[0] = 127;
    pRow[1] = 128;
    grey.UnlockBuffer(lockWrite);
    EXPECT_FALSE(KGLSprite::ProbeImagePixel(&grey, 0, 0, true));
    EXPECT_TRUE(KGLSprite::ProbeImagePixel(&grey, 1, 0, true));
    // With the option off the same value of 127 is a hit, since the grey level isn't looked at.
    EXPECT_TRUE(KGLSprite::ProbeImagePixel(&grey, 0, 0, false));
}

// Fixes the order of one button event: the sprite's own entry, the listener's On hook, the
// button-specific handler, the children with the same steps, and last the listener's After hook.
TEST(SpriteInput, ButtonOrderListenerHandlerChildrenAfter)
{
    Log log;
    LoggedMouseListener listener(&log);
    LoggedSprite root(&log, "root");
    LoggedSprite child(&log, "child", 10, 10, 20, 20);
    root.AttachChild(&child);
    root.AttachMouseListener(&listener);

    EXPECT_FALSE(root.OnButtonDown(15, 12, 0));
    EXPECT_EQ(log, (Log{"root.down(15,12)", "listener.On", "root.ldown", "child.down(5,2)", "child.ldown",
                        "listener.After"}));
    log.clear();
    // LoggedSprite doesn't override OnButtonUp, so the log has no entry for the general event,
    // just the left-button handler's.
    EXPECT_FALSE(root.OnButtonUp(15, 12, 0));
    EXPECT_EQ(log, (Log{"listener.On", "root.lup", "child.lup", "listener.After"}));
    log.clear();
    // 0x10000 puts 1 into the button field, which selects the right button's handler.
    EXPECT_FALSE(root.OnButtonDblClk(15, 12, 0x10000));
    EXPECT_EQ(log, (Log{"listener.On", "root.rdbl", "child.rdbl", "listener.After"}));

    // The listeners stay out with bit 28; a consumed handler stops the walk.
    log.clear();
    EXPECT_FALSE(root.OnButtonDown(15, 12, KGLSprite::flagNoListeners));
    EXPECT_EQ(log, (Log{"root.down(15,12)", "root.ldown", "child.down(5,2)", "child.ldown"}));
    log.clear();
    root.m_bConsumeHandler = true;
    // The consumed handler ends the event at once: neither the child nor the After hook is
    // reached, and the caller gets true.
    EXPECT_TRUE(root.OnButtonDown(15, 12, 0));
    EXPECT_EQ(log, (Log{"root.down(15,12)", "listener.On", "root.ldown"}));
}

TEST(SpriteInput, HoverLeaveCaptureAndDisabledChildren)
{
    Log log;
    KGLSprite root;
    LoggedSprite a(&log, "A", 0, 0, 10, 10);
    LoggedSprite b(&log, "B", 20, 0, 10, 10);
    root.AttachChild(&a);
    root.AttachChild(&b);

    // From A to B: A leaves before B sees the move; touch pointer 1 keeps
    // its own hover entry.
    root.OnMouseMove(5, 5, 0);
    root.OnMouseMove(25, 5, 1 | KGLSprite::flagTouchInput);
    log.clear();
    // Pointer 0 was over A, so A is left first. B starts at x = 20 and gets the point as (2, 5).
    root.OnMouseMove(22, 5, 0);
    EXPECT_EQ(log, (Log{"A.leave", "B.move(2,5)"}));
    log.clear();
    // Pointer 1 was already over B, so there is no leave, whatever pointer 0 has done in between.
    root.OnMouseMove(24, 6, 1 | KGLSprite::flagTouchInput);
    EXPECT_EQ(log, (Log{"B.move(4,6)"}));
    log.clear();
    // The low bits of the flags name the pointer that leaves. B is left once, although pointer 0
    // is over it as well.
    root.OnMouseLeave(1);
    EXPECT_EQ(log, (Log{"B.leave"}));

    // A captured child gets far moves; releasing calls its hook once.
    log.clear();
    EXPECT_EQ(a.SetMouseCapture(), 1); // no window above the root
    EXPECT_EQ(root.GetMouseCapture(), &a);
    // The point is outside both children. A gets it because of the capture, and B isn't sent a
    // leave although pointer 0 was last over it.
    root.OnMouseMove(100, 80, 0);
    EXPECT_EQ(log, (Log{"A.move(100,80)"}));
    log.clear();
    EXPECT_EQ(a.ReleaseMouseCapture(), 1);
    // A second release without a capture must not call the hook again.
    a.ReleaseMouseCapture();
    EXPECT_EQ(log, (Log{"A.released"}));
    EXPECT_EQ(root.GetMouseCapture(), nullptr);
    // Capture moves from one child to another.
    a.SetMouseCapture();
    log.clear();
    b.SetMouseCapture();
    EXPECT_EQ(log, (Log{"A.released"}));
    b.ReleaseMouseCapture();

    // A disabled child receives nothing and the event stops there.
    LoggedSprite under(&log, "under", 0, 0, 10, 10, 5);
    // Priority 5 puts this sprite behind A at the same place, where it would get the click if A
    // let it through.
    root.AttachChild(&under);
    // Puts the hover on A before it is disabled; the log is cleared afterwards, so what follows is
    // due to the flag alone.
    root.OnMouseMove(5, 5, 0);
    a.ModifyFlags(KGLSprite::flagDisabled, 0);
    log.clear();
    EXPECT_FALSE(root.OnButtonDown(5, 5, 0));
    root.OnMouseMove(6, 6, 0);
    EXPECT_EQ(log, Log{});
}

TEST(SpriteInput, TabNavigationAndGroupEnds)
{
    Log log;
    KGLSprite root;
    // The single number is the priority, so the child order is A, B, end, C.
    LoggedSprite a(&log, "A", 0), b(&log, "B", 1), groupEnd(&log, "end", 2), c(&log, "C", 3);
    // The first argument of ModifyFlags sets flags and the second clears them. The group end is
    // left unfocusable, so it can act as a border but not take the focus.
    for (LoggedSprite *p : {&a, &b, &c})
        p->ModifyFlags(KGLSprite::flagFocusable, 0);
    groupEnd.ModifyFlags(KGLSprite::flagModalEnd, 0);
    for (LoggedSprite *p : {&a, &b, &groupEnd, &c})
        root.AttachChild(p);
    // Reads the focus from the sprites' flags, not from the log, so it shows the state even when
    // no hook was called.
    auto focused = [&]() -> std::string {
        for (LoggedSprite *p : {&a, &b, &c})
            if ((p->GetFlags() & KGLSprite::flagKeyFocus) != 0)
                return p == &a ? "A" : p == &b ? "B" : "C";
        return "";
    };

    // Tab with no focus takes the first focusable child, then the next; the
    // group's end keeps the focus inside.  Navigation answers false.
    EXPECT_FALSE(root.OnKeyDown(9, 0));
    EXPECT_EQ(focused(), "A");
    root.OnKeyDown(9, 0);
    EXPECT_EQ(focused(), "B");
    // The old holder loses the focus before the new one gets it.
    EXPECT_EQ(log, (Log{"A.focus", "A.kill", "B.focus"}));
    // C would be next in order but lies behind the group end, so the focus stays on B.
    root.OnKeyDown(9, 0);
    EXPECT_EQ(focused(), "B");

    // Shift+Tab walks back and stops at modal_first.
    root.OnKeyDown(9, 0x100000);
    EXPECT_EQ(focused(), "A");
    b.ModifyFlags(KGLSprite::flagModalFirst, 0);
    // B can no longer take the focus itself. Walking back from C therefore finds no target before
    // the group's start at B, and A in front of it must stay out of reach.
    b.ModifyFlags(0, KGLSprite::flagFocusable);
    c.SetKeyFocus();
    root.OnKeyDown(9, 0x100000);
    EXPECT_EQ(focused(), "C");
    // Past the first child the focus is killed.
    a.SetKeyFocus();
    log.clear();
    // A has no group border before it, so the walk runs off the front and drops the focus instead
    // of keeping it.
    root.OnKeyDown(9, 0x100000);
    EXPECT_EQ(focused(), "");
    EXPECT_EQ(log, Log{"A.kill"});
    // No navigation inside a sprite with bit 0x80.
    root.ModifyFlags(KGLSprite::flagNoFocusNavigation, 0);
    // With no focus, this same key picked A at the start of the test; the flag turns that off.
    root.OnKeyDown(9, 0);
    EXPECT_EQ(focused(), "");
}

TEST(SpriteInput, ClickFocusesAndStillReachesChildren)
{
    Log log;
    KGLSprite root;
    LoggedSprite panel(&log, "panel", 0, 0, 50, 50);
    LoggedSprite inner(&log, "inner", 10, 10, 10, 10);
    // The inner sprite isn't focusable, so the click on it gives the focus to the panel around it.
    panel.ModifyFlags(KGLSprite::flagFocusable, 0);
    root.AttachChild(&panel);
    panel.AttachChild(&inner);
    // Taking the focus doesn't consume the click: the inner sprite still gets it at (2, 2), after
    // the panel's focus hook, and the result is false.
    EXPECT_FALSE(root.OnButtonDown(12, 12, 0));
    EXPECT_EQ(log, (Log{"panel.down(12,12)", "panel.ldown", "panel.focus", "inner.down(2,2)", "inner.ldown"}));
    EXPECT_NE(panel.GetFlags() & KGLSprite::flagKeyFocus, 0u);
    // KillKeyFocus through the chain clears the bit.
    log.clear();
    EXPECT_EQ(panel.KillKeyFocus(), 1);
    EXPECT_EQ(log, Log{"panel.kill"});
    EXPECT_EQ(panel.GetFlags() & KGLSprite::flagKeyFocus, 0u);
}

// Nine cells of 10 x 10 stand 20 apart, numbered row by row from 0 to 8, so an expected index can
// be read as row * 3 + column.
TEST(SpriteInput, ArrowNavigationOverAGrid)
{
    Log log;
    AlphaImage cell(0xFF, 10);
    KGLSprite root;
    std::vector<LoggedSprite *> grid;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
        {
            const std::string name = std::to_string(row) + std::to_string(col);
            // The priority equals the grid index, which keeps the child order and the vector order
            // the same.
            LoggedSprite *p = new LoggedSprite(&log, name.c_str(), row * 3 + col);
            p->SetPosition(col * 20, row * 20);
            p->AttachImage(&cell.image, nullptr);
            p->ModifyFlags(KGLSprite::flagFocusable, 0);
            // AddChild hands the heap sprite over to the root, unlike AttachChild for the stack
            // sprites elsewhere; the vector keeps plain pointers.
            root.AddChild(p);
            grid.push_back(p);
        }
    auto focusIndex = [&]() {
        for (size_t i = 0; i < grid.size(); ++i)
            if ((grid[i]->GetFlags() & KGLSprite::flagKeyFocus) != 0)
                return (int)i;
        return -1;
    };
    // An arrow without focus at the root takes the first child.
    root.OnKeyDown(0x27, 0);
    EXPECT_EQ(focusIndex(), 0);
    // The steps build on one another. Right goes from 0 to 1 and 2 and stops at the edge, down
    // leads to 5 and 8, left to 7, up to 4 and 1, and a last up stays at 1 instead of wrapping or
    // dropping the focus.
    const struct
    {
        uint64_t nKey;
        int nExpected;
    } steps[] = {{0x27, 1}, {0x27, 2}, {0x27, 2}, {0x28, 5}, {0x28, 8}, {0x25, 7}, {0x26, 4}, {0x26, 1}, {0x26, 1}};
    for (const auto &step : steps)
    {
        root.OnKeyDown(step.nKey, 0);
        EXPECT_EQ(focusIndex(), step.nExpected) << "key " << step.nKey;
    }
    // Scores: along + across, the first on a tie, nothing at or beyond
    // the bound.
    K2DVector right(1, 0);
    EXPECT_EQ(root.FindFocusTarget(grid[4], K2DVector(25, 25), right), grid[5]);
    // Cells 1 and 4 are equally far to the right. The start at y = 14.5 is 9.5 from the middle of
    // row 0 and 10.5 from that of row 1, so the upper cell wins.
    EXPECT_EQ(root.FindFocusTarget(grid[0], K2DVector(5, 14.5), right), grid[1]);
    EXPECT_EQ(root.FindFocusTarget(nullptr, K2DVector(-200000, 5), right), nullptr);
    // The middle of cell 0 is 99985 away here and still found; from x = -200000 nothing is. The
    // null argument means that no sprite is left out as the current one.
    EXPECT_EQ(root.FindFocusTarget(nullptr, K2DVector(-99980, 5), right), grid[0]);
}

TEST(SpriteInput, CompositionPositionsClimbToWindowCoordinates)
{
    // The innermost focused sprite places the composition in its own
    // coordinates; each level moves it into its parent's.
    class Placer : public KGLSprite
    {
    public:
        bool OnStartComposition(KGLCompositionRequest *pRequest) override
        {
            // The flags tell that both the point and the area are filled in. The two get different
            // values so that a mix-up between them would show.
            pRequest->flags = KGLCompositionRequest::requestPoint | KGLCompositionRequest::requestArea;
            pRequest->x = 3;
            pRequest->y = 4;
            pRequest->areaX = 1;
            pRequest->areaY = 2;
            pRequest->areaWidth = 30;
            pRequest->areaHeight = 10;
            return true;
        }
    };
    KGLSprite root;
    KGLSprite level1;
    KGLSprite level2;
    Placer leaf;
    // The list type is spelled out because the leaf's pointer type differs from the others and
    // plain braces could not be deduced.
    for (KGLSprite *p : std::initializer_list<KGLSprite *>{&level1, &level2, &leaf})
        p->ModifyFlags(KGLSprite::flagFocusable, 0);
    level1.SetPosition(100, 50);
    level2.SetPosition(10, 20);
    leaf.SetPosition(0.5, 0.5);
    root.AttachChild(&level1);
    level1.AttachChild(&level2);
    level2.AttachChild(&leaf);
    leaf.SetKeyFocus();
    KGLCompositionRequest request = {};
    EXPECT_TRUE(root.OnStartComposition(&request));
    // Level 2 maps the leaf's answer, level 1 level 2's; the leaf's own
    // offset is not applied (the leaf answers in its parent's terms).
    EXPECT_EQ(request.x, 113);
    // Offsets add up on the way to the root: x is 3 + 10 + 100 = 113 and y is 4 + 20 + 50 = 74.
    // The area's origin moves by the same 110 and 70, while its size stays as it was.
    EXPECT_EQ(request.y, 74);
    EXPECT_EQ(request.areaX, 111);
    EXPECT_EQ(request.areaY, 72);
    EXPECT_EQ(request.areaWidth, 30);
    EXPECT_EQ(request.areaHeight, 10);
}

TEST(SpriteInput, CommandsClimbWithTheirIDPath)
{
    CommandRecorder recorder;
    KGLSprite top;
    KGLSprite dialog;
    KGLSprite button;
    dialog.SetID(L"dlg");
    button.SetID(L"btn");
    top.AttachChild(&dialog);
    dialog.AttachChild(&button);
    // The listener sits on the top sprite, which has no ID, so the recorded path starts with the
    // dialog's.
    top.AttachKeyListener(&recorder);
    // Each sprite on the way up puts its ID in front: "ok" becomes "btn\ok" at the button and
    // "dlg\btn\ok" at the dialog. The recorder's true comes back to the caller.
    EXPECT_TRUE(button.NotifyCommand(L"ok", 1, 2, KGLSprite::commandNormal, 0));
    EXPECT_EQ(recorder.m_commands, std::vector<std::wstring>{L"dlg\\btn\\ok"});
    // Without an ID the command passes unchanged; without a listener the
    // root hands it to its focus and nobody takes it.
    button.SetID(nullptr);
    EXPECT_TRUE(button.NotifyCommand(L"ok", 1, 2, KGLSprite::commandNormal, 0));
    EXPECT_EQ(recorder.m_commands.back(), L"dlg\\ok");
    top.DetachKeyListener(&recorder);
    // With the recorder detached nobody consumes the command, and the button's call reports that
    // as false.
    EXPECT_FALSE(button.NotifyCommand(L"ok", 1, 2, KGLSprite::commandNormal, 0));
}
