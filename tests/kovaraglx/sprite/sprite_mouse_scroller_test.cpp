// The mouse scroller on a test clock: drags and clicks, limits, the wheel,
// the glide's decay and its late ticks, and the bars kept in step.
#include "common/kovaraglx/sprite/kglx_sprite_layout_view.h"
#include "common/kovaraglx/sprite/kglx_sprite_mouse_scroller.h"

#include "sprite_test_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// A child that logs what reaches it.
class ProbeView : public KGLSpriteLayoutView
{
public:
    // The log belongs to the caller and must outlive the child. bClaims fixes what QueryChildAt
    // answers, so one class serves both the press the scroller may take and the press it has to
    // leave alone.
    explicit ProbeView(std::vector<std::string> *pLog, bool bClaims = false) : m_pLog(pLog), m_bClaims(bClaims) {}
    bool OnLButtonDown(double, double, uint64_t) override
    {
        m_pLog->push_back("child down");
        // Both button handlers answer false, so the child records the event without claiming to
        // have handled it.
        return false;
    }
    bool OnLButtonUp(double, double, uint64_t) override
    {
        m_pLog->push_back("child up");
        return false;
    }
    void OnMouseLeave(uint64_t nFlags) override
    {
        // A leave that carries flagNoListeners gets its own entry, so a test can tell the leave
        // sent when a drag stops being a click from an ordinary one.
        m_pLog->push_back((nFlags & KGLSprite::flagNoListeners) != 0 ? "child leave 0x10000000" : "child leave");
        KGLSpriteLayoutView::OnMouseLeave(nFlags);
    }
    // The point is ignored: the answer holds for the whole area of the child.
    bool QueryChildAt(double, double) override { return m_bClaims; }

private:
    std::vector<std::string> *m_pLog;
    bool m_bClaims;
};

class LoggingScrollerListener : public KGLSpriteMouseScrollerListener
{
public:
    explicit LoggingScrollerListener(std::vector<std::string> *pLog) : m_pLog(pLog) {}
    bool OnButtonDown(KGLSprite *, double, double, uint64_t) override
    {
        m_pLog->push_back("listener down");
        return false;
    }
    bool OnButtonUp(KGLSprite *, double, double, uint64_t) override
    {
        m_pLog->push_back("listener up");
        return false;
    }
    // Scrolls are counted and kept out of the log, so the expected logs hold button events and
    // leaves alone, in their order.
    void OnScrolled(KGLSprite *) override { ++m_scrolled; }
    int m_scrolled = 0;

private:
    std::vector<std::string> *m_pLog;
};

// A bar that keeps its positions.
class BarProbe : public KGLSprite
{
public:
    // Records the call without passing it to the base class, so a test sees the rounded position
    // and the direction exactly as the scroller sent them.
    void SetScrollPos(int32_t nPos, int nDir) override { m_positions.push_back({nPos, nDir}); }
    struct Pos
    {
        int32_t pos;
        int dir;
    };
    std::vector<Pos> m_positions;
};

// A 100 x 100 view with a 100 x 300 content that the scroller moves up to
// 200 pixels upwards, and a child over the whole content.
struct ScrollerFixture
{
    // Members are destroyed in reverse order, so the clock and the log, declared first, outlive
    // the sprites, the scroller and the listener that use them.
    kglx_test::TestClockScope clock;
    std::vector<std::string> log;
    KGLSpriteLayoutView view;
    KGLSpriteLayoutView content;
    ProbeView *pChild;
    KGLSpriteMouseScroller scroller;
    LoggingScrollerListener listener{&log};

    explicit ScrollerFixture(bool bChildClaims = false)
    {
        view.SetViewSize(KGLSize(100, 100));
        content.SetViewSize(KGLSize(100, 300));
        // content is a member, so it is attached here and detached again in the destructor. The
        // child comes from new, is handed over with AddChild and is not deleted by the fixture.
        view.AttachChild(&content);
        pChild = new ProbeView(&log, bChildClaims);
        pChild->SetViewSize(KGLSize(100, 300));
        content.AddChild(pChild);
        scroller.AttachTo(&content);
        // The arguments are the axis flags and two corners (x, y). The content is 300 high in a
        // view of 100, so y may run from 0 to 100 - 300 = -200, while x has no room at all.
        scroller.SetScrollLimits(KGLSpriteMouseScroller::scrollVertical, 0, 0, 0, -200);
        scroller.SetListener(&listener);
    }
    ~ScrollerFixture()
    {
        // The links are undone while both ends still exist: first the scroller leaves the content,
        // then the content leaves the view.
        scroller.DetachFrom(&content);
        view.DetachChild(&content);
    }
    double Y() const { return content.GetParameter().vDst.y; }
    double X() const { return content.GetParameter().vDst.x; }
    // Press at (x, y0), one move to (x + dx, y0 + dy) 100 ms later, release.
    void Drag(double x, double y0, double dx, double dy)
    {
        // The events enter at the view, so they take the normal route through the tree. The 100 ms
        // step makes the velocity ten times the distance: a dy of -40 gives -400 px/s. The release
        // repeats the last point and so adds no movement.
        view.OnButtonDown(x, y0, 0);
        kglx_test::g_nTestNow += 100;
        view.OnMouseMove(x + dx, y0 + dy, 0);
        view.OnButtonUp(x + dx, y0 + dy, 0);
    }
};

} // namespace

TEST(SpriteMouseScroller, PressOnAClaimingChildIsNotTaken)
{
    ScrollerFixture f(true);
    // Called directly, the scroller has to ask the content about the point and decline the press,
    // because the child claims it.
    EXPECT_FALSE(f.scroller.OnButtonDown(&f.content, 10, 10, 0));
    EXPECT_FALSE(f.scroller.IsDragging());
    // Routed through the tree, the child gets the press itself.
    f.view.OnButtonDown(10, 10, 0);
    EXPECT_FALSE(f.scroller.IsDragging());
    // A single entry shows that the direct call above did not pass the press on to the child; the
    // routed press did.
    EXPECT_EQ(f.log, (std::vector<std::string>{"child down"}));
}

TEST(SpriteMouseScroller, ShortDragIsAClickAndLongDragIsNot)
{
    struct Case
    {
        // The two distances lie on either side of the click limit: 10 pixels still count as a
        // click, 20 do not. On a click the listener hears up before down; on a drag the child gets
        // a leave instead and the listener's down is missing.
        double dy;
        std::vector<std::string> log;
        double y;
    };
    const Case cases[] = {
        {-10, {"child down", "listener up", "listener down", "child up"}, -10},
        {-20, {"child down", "child leave 0x10000000", "listener up", "child up"}, -20},
    };
    for (const Case &c : cases)
    {
        ScrollerFixture f;
        f.view.OnButtonDown(10, 50, 0);
        EXPECT_TRUE(f.scroller.IsDragging());
        // A press starts a drag and a possible click together; the distance moved decides later
        // whether the click survives.
        EXPECT_TRUE(f.scroller.IsClickPending());
        kglx_test::g_nTestNow += 100;
        f.view.OnMouseMove(10, 50 + c.dy, 0);
        // The content follows the pointer in both cases, so a press that ends as a click has moved
        // it too.
        EXPECT_EQ(f.Y(), c.y) << c.dy;
        // dy pixels in 0.1 s: -10 gives -100 px/s and -20 gives -200 px/s.
        EXPECT_NEAR(f.scroller.GetVelocity().y, c.dy * 10, 1e-9) << c.dy;
        f.view.OnButtonUp(10, 50 + c.dy, 0);
        EXPECT_FALSE(f.scroller.IsDragging());
        EXPECT_EQ(f.log, c.log) << c.dy;
        EXPECT_GE(f.listener.m_scrolled, 1);
        // The last step's velocity stays for the glide.
        EXPECT_NEAR(f.scroller.GetVelocity().y, c.dy * 10, 1e-9) << c.dy;
    }
}

TEST(SpriteMouseScroller, LimitsInEitherOrderAndClearAxesNeverMove)
{
    for (int order = 0; order < 2; ++order)
    {
        // The target has no parent and no listener here: MoveTo alone has to clamp, whichever
        // corner of the limits is the smaller one.
        kglx_test::TestClockScope clock;
        KGLSprite target;
        KGLSpriteMouseScroller scroller;
        if (order == 0)
            scroller.SetScrollLimits(3, 0, 0, -50, -60);
        else
            scroller.SetScrollLimits(3, -50, -60, 0, 0);
        // x = 10 is above the range -50..0 and becomes 0; y = -100 is below -60..0 and becomes
        // -60. The second move leaves the range on the opposite sides.
        scroller.MoveTo(10, -100, &target);
        EXPECT_EQ(target.GetParameter().vDst.x, 0) << order;
        EXPECT_EQ(target.GetParameter().vDst.y, -60) << order;
        scroller.MoveTo(-70, 5, &target);
        EXPECT_EQ(target.GetParameter().vDst.x, -50) << order;
        EXPECT_EQ(target.GetParameter().vDst.y, 0) << order;
    }
    // Horizontal limits open but the horizontal flag clear: no drag, wheel
    // or glide moves x.
    ScrollerFixture f;
    // x could travel from -500 to 500 by these limits, so if it stays at 0 the cleared flag is the
    // reason and not the clamp.
    f.scroller.SetScrollLimits(KGLSpriteMouseScroller::scrollVertical, -500, 0, 500, -200);
    f.scroller.SetWheelFactors(256, 256);
    f.Drag(50, 50, -30, -30);
    EXPECT_EQ(f.X(), 0);
    EXPECT_EQ(f.Y(), -30);
    // The wheel arrives after a drag upwards and turns the same way, so the velocity stays
    // negative and the ticks below must take y past -30.
    EXPECT_TRUE(f.scroller.OnMouseWheel(&f.content, -256, 0, 0, 0));
    for (int i = 0; i < 5; ++i)
    {
        kglx_test::g_nTestNow += 16;
        EXPECT_FALSE(f.scroller.OnTimer(&f.content, 16));
    }
    EXPECT_EQ(f.X(), 0);
    EXPECT_LT(f.Y(), -30);
}

TEST(SpriteMouseScroller, WheelDecelerationAndLateTicks)
{
    {
        // 120 with the default factors: 120 px/s downwards.
        kglx_test::TestClockScope clock;
        KGLSpriteMouseScroller scroller;
        // No sprite is needed here: the wheel changes the velocity, and the movement is left to
        // the timer.
        EXPECT_TRUE(scroller.OnMouseWheel(nullptr, 120, 0, 0, 0));
        EXPECT_EQ(scroller.GetVelocity().x, 0);
        EXPECT_EQ(scroller.GetVelocity().y, 120);
    }
    {
        // Deceleration 0: the glide stops at the next frame; drags move.
        ScrollerFixture f;
        // The deceleration is the share of the velocity left after one second. With 0 nothing is
        // left after a step of any length, and because the decay comes before the movement, that
        // step does not move the content either.
        f.scroller.SetDeceleration(0);
        f.Drag(10, 50, 0, -40);
        EXPECT_EQ(f.Y(), -40);
        EXPECT_NE(f.scroller.GetVelocity().y, 0);
        kglx_test::g_nTestNow += 16;
        f.scroller.OnTimer(&f.content, 16);
        EXPECT_EQ(f.scroller.GetVelocity().y, 0);
        EXPECT_EQ(f.Y(), -40);
    }
    {
        // A tick of 100 ms arriving 10 ms after the last step uses 10 ms.
        ScrollerFixture f;
        // Limits this wide keep the clamp out of the way, so the distance depends on the velocity
        // and the time alone.
        f.scroller.SetScrollLimits(KGLSpriteMouseScroller::scrollVertical, 0, -10000, 0, 10000);
        f.scroller.SetWheelFactors(0, 1000);
        f.scroller.OnMouseWheel(&f.content, 256, 0, 0, 0);
        // This first tick gives the scroller a known time for its last step, from which the late
        // tick below is measured.
        kglx_test::g_nTestNow += 5;
        f.scroller.OnTimer(&f.content, 5);
        const double y0 = f.Y();
        const double v0 = f.scroller.GetVelocity().y;
        kglx_test::g_nTestNow += 10;
        f.scroller.OnTimer(&f.content, 100);
        // The default deceleration is 0.1 per second, so 10 ms keep 0.1^0.01, about 0.977, of the
        // velocity. The movement uses the decayed value, v1 x 0.01 s; the nominal 100 ms would
        // give a far larger step.
        const double v1 = v0 * std::pow(0.1, 0.01);
        EXPECT_NEAR(f.scroller.GetVelocity().y, v1, 1e-9);
        EXPECT_NEAR(f.Y() - y0, v1 * 0.01, 1e-9);
    }
    {
        // No tick runs while dragging.
        ScrollerFixture f;
        f.view.OnButtonDown(10, 50, 0);
        // The wheel turns during the drag, so there is a reason to glide; the content must still
        // wait for the pointer.
        f.scroller.SetWheelFactors(0, 1000);
        f.scroller.OnMouseWheel(&f.content, -256, 0, 0, 0);
        kglx_test::g_nTestNow += 16;
        f.scroller.OnTimer(&f.content, 16);
        EXPECT_EQ(f.Y(), 0);
    }
}

TEST(SpriteMouseScroller, GlideCoversVelocityOverLnTen)
{
    struct Case
    {
        // The ticks are whole milliseconds: 17 + 17 + 16 = 50 ms for three frames, an average of
        // 1/60 s.
        std::vector<uint32_t> ticks; // repeated
        double expected;
        // 1 ms ticks sum to about 433.8 px against the limit of 434.3, and stopping near 0.5 px/s
        // drops about 0.2 px more, so a tolerance of 1 is enough.
        double tolerance;
    };
    // In the limit of short frames the glide covers v / ln 10; each step
    // decays before it moves, so frames of 1/60 s cover a little less
    // (the geometric sum v t f / (1 - f) with f = 0.1^t, about 426 px).
    const Case cases[] = {
        {{1}, 1000 / std::log(10.0), 1},
        {{17, 17, 16}, 426.0, 1.5},
    };
    for (const Case &c : cases)
    {
        ScrollerFixture f;
        // The glide runs downwards from 0 with far more room than it needs, so it ends by decay
        // and not at a limit.
        f.scroller.SetScrollLimits(KGLSpriteMouseScroller::scrollVertical, 0, 0, 0, 100000);
        f.scroller.SetWheelFactors(0, 1000);
        f.scroller.OnMouseWheel(&f.content, 256, 0, 0, 0);
        double last = 1000;
        // Decay alone approaches 0 without reaching it, so the loop relies on the scroller's
        // cut-off. From 1000 to 0.5 px/s takes log10(2000), about 3.3 s or 3300 ticks of 1 ms; the
        // bound on i stops a glide that does not end.
        for (int i = 0; i < 100000 && f.scroller.GetVelocity().y != 0; ++i)
        {
            const uint32_t tick = c.ticks[i % c.ticks.size()];
            last = f.scroller.GetVelocity().y;
            kglx_test::g_nTestNow += tick;
            f.scroller.OnTimer(&f.content, tick);
        }
        EXPECT_EQ(f.scroller.GetVelocity().y, 0);
        // last is the velocity before the step that ended the glide, so the scroller did not go on
        // stepping below 0.5 px/s.
        EXPECT_GE(last, 0.5);
        EXPECT_NEAR(f.Y(), c.expected, c.tolerance) << c.ticks.size();
    }
}

TEST(SpriteMouseScroller, BarsAndScrollRange)
{
    kglx_test::TestClockScope clock;
    KGLSprite target;
    // Declared before the scroller, so the bars are still alive when it is destroyed.
    BarProbe horz, vert;
    KGLSpriteMouseScroller scroller;
    scroller.SetScrollLimits(3, 10, 20, 1000, 1000);
    scroller.SetHorizontalBar(&horz, 0.5);
    scroller.SetVerticalBar(&vert, 1.0);
    // (13 - 10) x 0.5 = 1.5 rounds to 2; 20 + 2.4999999999 is 2.5 in single
    // precision, which rounds to 3.
    scroller.MoveTo(13, 22.4999999999, &target);
    // One move gives each bar one position: the distance from the smaller limit times the factor
    // of that bar.
    ASSERT_EQ(horz.m_positions.size(), 1u);
    EXPECT_EQ(horz.m_positions[0].pos, 2);
    EXPECT_EQ(horz.m_positions[0].dir, KGLSprite::scrollHorz);
    ASSERT_EQ(vert.m_positions.size(), 1u);
    EXPECT_EQ(vert.m_positions[0].pos, 3);
    EXPECT_EQ(vert.m_positions[0].dir, KGLSprite::scrollVert);

    // The range releases the bars.
    scroller.SetScrollRange(KGLSize(300, 80), KGLImageRect(5, 6, 100, 100));
    // A height of 80 fits into 100, so the vertical flag is cleared and both y limits stay at 6;
    // the width of 300 does not fit and keeps its axis.
    EXPECT_EQ(scroller.GetScrollFlags(), KGLSpriteMouseScroller::scrollHorizontal);
    EXPECT_EQ(scroller.GetLimitA().x, 5);
    EXPECT_EQ(scroller.GetLimitA().y, 6);
    EXPECT_EQ(scroller.GetLimitB().x, 5 + 100 - 300);
    EXPECT_EQ(scroller.GetLimitB().y, 6);
    scroller.MoveTo(0, 0, &target);
    // The count is still 1 from the first move, so this move no longer reached the bar.
    EXPECT_EQ(horz.m_positions.size(), 1u);
    scroller.SetScrollRange(KGLSize(300, 400), KGLImageRect(0, 0, 100, 100));
    EXPECT_EQ(scroller.GetScrollFlags(), 3u);
    EXPECT_EQ(scroller.GetLimitB().y, -300);
}

TEST(SpriteMouseScroller, AttachDetachAndRegistration)
{
    KGLSprite sprite;
    {
        KGLSpriteMouseScroller scroller;
        scroller.AttachTo(&sprite);
        EXPECT_TRUE(scroller.IsCaptureFirst());
        EXPECT_EQ(scroller.GetTarget(), &sprite);
        // The cast converts the scroller to the listener base before the comparison, as that is
        // the type the sprite stores.
        EXPECT_EQ(sprite.GetMouseListener(), static_cast<KGLSpriteMouseListener *>(&scroller));
        EXPECT_EQ(sprite.GetTimers().GetLength(), 1u);
        scroller.DetachFrom(&sprite);
        EXPECT_EQ(sprite.GetMouseListener(), nullptr);
        EXPECT_EQ(sprite.GetTimers().GetLength(), 0u);
        // A dying scroller clears the sprite's references to it.
        scroller.AttachTo(&sprite);
    }
    EXPECT_EQ(sprite.GetMouseListener(), nullptr);
    // A timer entry left behind would be called here, after its scroller has gone.
    sprite.UpdateFrame(16);
    // The sprite dying first leaves the scroller's target cleared.
    KGLSpriteMouseScroller scroller;
    {
        KGLSprite shortLived;
        scroller.AttachTo(&shortLived);
    }
    EXPECT_EQ(scroller.GetTarget(), nullptr);

    const wchar_t *const names[] = {L"KovaraGL::KGLSpriteMouseScroller", L"KovaraGL::KGLSpriteMouseScrollerListener"};
    for (const wchar_t *pwszName : names)
    {
        NSLObject *pObject = KGLObject::NewObject(pwszName);
        ASSERT_NE(pObject, nullptr) << pwszName;
        // GetClassName gives narrow text, so it goes through a KString to be compared with the
        // wide name the object was created by.
        KSystem::KString strName(pObject->GetClassName());
        EXPECT_TRUE(strName == pwszName);
        delete pObject;
    }
}
