// Sprite actions and the action queue: the timing of the base action, the
// curve action's groups and arithmetic, the queue operations on a sprite
// with a parent that records what it is asked to redraw, and the saved
// bodies.
#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_action.h"
#include "tests/kovaraglx/sprite/sprite_body_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <vector>

using namespace KovaraGL;
using kglx_test::FixedStream;
using kglx_test::SavedBytes;

namespace {

// Records every t it is applied with.
class ProbeAction : public KGLSprite::Action
{
public:
    // The settings go through the action's own setters, so a case row sets up the timing just as
    // any user of an action would. The last two arguments default to no delay and not paused.
    ProbeAction(uint32_t nMode, uint32_t nDuration, uint32_t nDelay = 0, bool bPaused = false)
    {
        SetActionType(nMode);
        SetDuration(nDuration, nDelay);
        if (bPaused)
            Pause();
    }
    // Leaves the parameter block alone and appends t, so m_ts shows both how often Advance applied
    // the action and with what. An empty list after a step means that Apply was not called.
    void Apply(KGLSprite::Parameter &, double t) override { m_ts.push_back(t); }
    std::vector<double> m_ts;
};

// A sprite whose rectangle is its position (10 by 10) and that counts the
// redraw requests it gets.
class RecordingSprite : public KGLSprite
{
public:
    // m_nRequests counts both kinds of request, m_nWhole only those with a null rectangle. m_last
    // keeps just the latest rectangle, so a test that reads it should also check the count.
    void InvalidateRect(const KGLSpriteRect *pRect) override
    {
        ++m_nRequests;
        if (pRect == nullptr)
            ++m_nWhole;
        else
            m_last = *pRect;
    }
    // Answering false stands for a sprite whose place is unknown. The queue test switches
    // m_bHasRect off to see the parent asked for a whole redraw instead of a rectangle.
    bool GetSpriteRect(KGLSpriteRect *pRect) override
    {
        if (!m_bHasRect)
            return false;
        // The casts drop the fraction, and the right and bottom edges are inclusive. At x = 100
        // the rectangle spans 100 to 109, which is where the 109 in the queue test comes from.
        const int32_t x = (int32_t)m_param.vDst.x, y = (int32_t)m_param.vDst.y;
        *pRect = KGLSpriteRect{x, y, x + 9, y + 9};
        return true;
    }
    int m_nRequests = 0;
    int m_nWhole = 0;
    bool m_bHasRect = true;
    // Right and bottom lie before left and top, so the initial value is an empty rectangle and
    // cannot be mistaken for a recorded one.
    KGLSpriteRect m_last = {0, 0, -1, -1};
};

KSystem::KArray<double> Doubles(std::initializer_list<double> values)
{
    KSystem::KArray<double> array;
    for (double v : values)
        array.Add(v);
    return array;
}

// The start of the move is the sprite's position at the time of this call, so place the sprite
// first. With a = 1.0 at both ends the motion is linear: 0 to 100 is at 50 when t is 0.5. The
// action comes from new, and the callers pass it on to the sprite's queue without deleting it.
KGLSpriteAction *MoveAction(KGLSprite &sprite, double x, double y, uint32_t nDuration, double a = 1.0)
{
    KGLSpriteAction *pAction = new KGLSpriteAction;
    pAction->SetMoveTo(&sprite, x, y, a, a);
    pAction->SetDuration(nDuration, 0);
    return pAction;
}

} // namespace

// Each row drives one ProbeAction through its steps and checks the answer of Advance and the t it
// applied. Loop takes the elapsed time modulo the duration: 2500 of 1000 gives 0.5. Back and forth
// has a period of twice the duration and runs down in the second half: 1500 gives (2000 - 1500) /
// 1000 = 0.5, and 2000 gives 0. With a duration of zero there is nothing to divide by, so the
// action ends at once at t = 1.0, even in the repeating modes.
TEST(SpriteAction, Timing)
{
    struct Step
    {
        // Milliseconds added by this step, not the total. Three steps of 400 reach 1200, which a
        // once action of 1000 ms cuts to t = 1.0.
        uint32_t nElapsed;
        bool bDone;
        // The values Apply must receive during this step. An empty list says that the step was
        // used up by the delay.
        std::vector<double> ts;
    };
    struct Case
    {
        const char *name;
        uint32_t nMode, nDuration, nDelay;
        bool bPaused;
        // The steps run in order on the same action, so elapsed time and remaining delay carry
        // over from one to the next. In the last row the doubled duration, 0x180000000, does not
        // fit in 32 bits; the expected t is 0xA0000000 / 0xC0000000, about 0.833.
        std::vector<Step> steps;
    } cases[] = {
        {"once 1000 ms by 400",
         KGLSprite::Action::actionOnce,
         1000,
         0,
         false,
         {{400, false, {0.4}}, {400, false, {0.8}}, {400, true, {1.0}}}},
        {"loop 1000 ms by 2500", KGLSprite::Action::actionLoop, 1000, 0, false, {{2500, false, {0.5}}}},
        {"back and forth 1000 ms by 1500", KGLSprite::Action::actionTurn, 1000, 0, false, {{1500, false, {0.5}}}},
        {"back and forth 1000 ms by 2000", KGLSprite::Action::actionTurn, 1000, 0, false, {{2000, false, {0.0}}}},
        {"back and forth ending a pass", KGLSprite::Action::actionTurn, 1000, 0, false, {{1000, false, {1.0}}}},
        {"paused with a delay of 300 by 200",
         KGLSprite::Action::actionOnce,
         1000,
         300,
         true,
         {{200, false, {}}, {200, false, {0.1}}}},
        {"a delay without the pause mark is not waited for",
         KGLSprite::Action::actionOnce,
         1000,
         300,
         false,
         {{200, false, {0.2}}}},
        {"an unknown mode runs once", 7, 100, 0, false, {{150, true, {1.0}}}},
        {"zero duration once", KGLSprite::Action::actionOnce, 0, 0, false, {{0, true, {1.0}}}},
        {"zero duration loop", KGLSprite::Action::actionLoop, 0, 0, false, {{5, true, {1.0}}}},
        {"zero duration back and forth", KGLSprite::Action::actionTurn, 0, 0, false, {{5, true, {1.0}}}},
        {"zero duration paused after its delay",
         KGLSprite::Action::actionLoop,
         0,
         50,
         true,
         {{20, false, {}}, {40, true, {1.0}}}},
        {"back and forth longer than 2^31 ms",
         KGLSprite::Action::actionTurn,
         0xC0000000u,
         0,
         false,
         {{0xE0000000u, false, {(double)(0x180000000ull - 0xE0000000u) / (double)0xC0000000u}}}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        ProbeAction action(c.nMode, c.nDuration, c.nDelay, c.bPaused);
        KGLSprite::Parameter param = {};
        for (const Step &step : c.steps)
        {
            // Without this the values of earlier steps would stay in the list and the comparison
            // would be against the whole history.
            action.m_ts.clear();
            EXPECT_EQ(action.Advance(param, step.nElapsed), step.bDone);
            // The doubles are compared exactly, with no tolerance, so a change in how t is
            // calculated can show up here even if it only alters the last bit.
            EXPECT_EQ(action.m_ts, step.ts);
        }
    }
    // The first 200 ms leave 100 of the 300 ms delay. The second 200 ms use up that 100, and the
    // other 100 count as running time, so no time is lost where the delay ends.
    ProbeAction paused(KGLSprite::Action::actionOnce, 1000, 300, true);
    KGLSprite::Parameter param = {};
    paused.Advance(param, 200);
    paused.Advance(param, 200);
    EXPECT_EQ(paused.GetElapsed(), 100u);
    EXPECT_EQ(paused.GetDelay(), 0u);
}

// Applies a curve action to a copy of a sprite's parameters at a fixed t, without a queue or a
// clock. An absolute group replaces the value, a relative one adds to it. The curves are cubic
// Beziers: with both easing values 0 the control points of a move from 0 to 100 are 0, 0, 100,
// 100, and t = 0.25 gives 100 * (3 * 0.0625 * 0.75 + 0.015625) = 15.625.
TEST(SpriteAction, CurveGroups)
{
    struct Case
    {
        const char *name;
        double t;
        // Sets the sprite's starting values first and then the action, because the To setters read
        // their start from the sprite.
        void (*prepare)(KGLSprite &, KGLSpriteAction &);
        void (*check)(const KGLSprite::Parameter &);
    } cases[] = {
        {"SetMoveTo (100, 50, 1, 1) from (0, 0, 7) at 0.5", 0.5,
         [](KGLSprite &s, KGLSpriteAction &a) {
             s.SetPosition3D(0, 0, 7);
             a.SetMoveTo(&s, 100, 50, 1, 1);
         },
         [](const KGLSprite::Parameter &p) {
             EXPECT_EQ(p.vDst.x, 50.0);
             EXPECT_EQ(p.vDst.y, 25.0);
             EXPECT_EQ(p.vDst.z, 7.0);
         }},
        {"eased move 0 to 100 at 0.25", 0.25, [](KGLSprite &s, KGLSpriteAction &a) { a.SetMoveTo(&s, 100, 0, 0, 0); },
         [](const KGLSprite::Parameter &p) { EXPECT_EQ(p.vDst.x, 15.625); }},
        {"move values pass through single precision", 1.0,
         [](KGLSprite &s, KGLSpriteAction &a) { a.SetMoveTo(&s, 0.1, 0, 1, 1); },
         [](const KGLSprite::Parameter &p) { EXPECT_EQ(p.vDst.x, (double)0.1f); }},
        {"relative transparency 0, 10/3, 20/3, 10 on 100 at 0.5", 0.5,
         [](KGLSprite &s, KGLSpriteAction &a) {
             s.SetTransparency(100);
             // The evenly spaced points make the curve linear, so it is 5 at t = 0.5 and the
             // result is 100 + 5.
             a.SetTransparencyCurve(Doubles({0, 10.0 / 3, 20.0 / 3, 10}), true);
         },
         [](const KGLSprite::Parameter &p) { EXPECT_EQ(p.nTransparency, 105); }},
        {"SetFilterTo -40 from 0 at 0.5", 0.5, [](KGLSprite &s, KGLSpriteAction &a) { a.SetFilterTo(&s, -40); },
         [](const KGLSprite::Parameter &p) { EXPECT_EQ(p.paramFilter, -20); }},
        {"SetFilterTo -40 from 0 at its end", 1.0, [](KGLSprite &s, KGLSpriteAction &a) { a.SetFilterTo(&s, -40); },
         [](const KGLSprite::Parameter &p) { EXPECT_EQ(p.paramFilter, -40); }},
        {"transparency rounds to nearest (3.5 to 4)", 0.5,
         [](KGLSprite &s, KGLSpriteAction &a) {
             s.SetTransparency(0);
             a.SetTransparencyTo(&s, 7);
         },
         [](const KGLSprite::Parameter &p) { EXPECT_EQ(p.nTransparency, 4); }},
        {"a relative group ignores its absolute bits; angle unrounded", 0.5,
         [](KGLSprite &s, KGLSpriteAction &a) {
             s.SetAngle(10);
             a.SetRotationTo(&s, 90, 1, 1);
             // SetRotationTo has already marked the angle as absolute. The relative curve has to
             // win: 10 + 1.5 = 11.5, where an absolute turn from 10 to 90 would give 50.
             a.SetAngleCurve(Doubles({0, 1, 2, 3}), true);
         },
         [](const KGLSprite::Parameter &p) { EXPECT_EQ(p.zAngle, 11.5); }},
        {"centre and zoom, each component by its own bit", 0.5,
         [](KGLSprite &s, KGLSpriteAction &a) {
             s.SetCenter(4, 4);
             KSystem::KArray<K2DVector> c;
             for (double v : {0.0, 10.0, 20.0, 30.0})
                 c.Add(K2DVector(v, -v));
             // At t = 0.5 the curve is (15, -15), added to the centre (4, 4). The zoom set next is
             // absolute and starts from 1, so it reaches 2 and 3 halfway to 3 and 5.
             a.SetCenterCurve(c, true);
             a.SetZoomTo(&s, 3, 5, 1, 1);
         },
         [](const KGLSprite::Parameter &p) {
             EXPECT_EQ(p.vCenter.x, 19.0);
             EXPECT_EQ(p.vCenter.y, -11.0);
             EXPECT_EQ(p.vZoom.x, 2.0);
             EXPECT_EQ(p.vZoom.y, 3.0);
         }},
        {"a group bit with an empty curve sets 0", 0.5,
         [](KGLSprite &s, KGLSpriteAction &a) {
             s.SetFilter2Param(9);
             // The parameter was 9, so the 0 in the check shows that the group is applied even
             // though it has no points. The body test on the filter-2 bit depends on this
             // behaviour.
             a.SetFilter2ParamCurve(KSystem::KArray<double>(), false);
         },
         [](const KGLSprite::Parameter &p) { EXPECT_EQ(p.paramFilter2, 0); }},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        KGLSprite sprite;
        KGLSpriteAction action;
        c.prepare(sprite, action);
        // Taken after prepare, so that the copy holds the values prepare gave the sprite. Apply
        // then changes this copy and not the sprite.
        KGLSprite::Parameter param = sprite.GetParameter();
        action.Apply(param, c.t);
        c.check(param);
    }
    // Negative results wrap modulo 2^32, so -1 becomes 0xFFFFFFFF.
    EXPECT_EQ(kglRoundModulo32(-1.0), 0xFFFFFFFFu);
    // Halves go to the even neighbour: 2.5 gives 2, while 3.5 gives 4 in the transparency case
    // above.
    EXPECT_EQ(kglRoundModulo32(2.5), 2u);
    EXPECT_EQ(kglRoundModulo32(-2.5), 0xFFFFFFFEu);
    // The sum ends in .5 and rounds to 2^32 + 4, of which the low 32 bits are 4. Rounding comes
    // before the reduction, and a value beyond 32 bits is not clamped.
    EXPECT_EQ(kglRoundModulo32(4294967296.0 + 3.5), 4u);
    // NaN has no integer value, so it needs a defined answer of its own, which is 0.
    EXPECT_EQ(kglRoundModulo32(std::nan("")), 0u);
}

// Each step starts again from the state saved when the queue began and applies the actions still
// queued, instead of building on the values shown last. This is why a finished action loses its
// effect while another one is still running.
TEST(SpriteActionQueue, StepsOnTheStartStateBlock)
{
    RecordingSprite parent;
    RecordingSprite *pSprite = new RecordingSprite;
    parent.AddChild(pSprite);
    pSprite->SetPosition3D(0, 0, 7);

    // AddAction to an empty queue shows t = 0 at once.
    KGLSpriteAction *pAction = new KGLSpriteAction;
    KSystem::KArray<K3DVector> curve;
    for (double v : {30.0, 40.0, 50.0, 60.0})
        curve.Add(K3DVector(v, v + 10, 7));
    pAction->SetBezierCurve(curve, false);
    pAction->SetDuration(100, 0);
    pSprite->AddAction(pAction);
    EXPECT_EQ(pSprite->GetParameter().vDst.x, 30.0);
    EXPECT_EQ(pSprite->GetParameter().vDst.y, 40.0);
    // The start-state block still has the old x of 0, although the sprite already shows 30.
    EXPECT_EQ(pSprite->GetActionParameter().vDst.x, 0.0);
    pSprite->ClearActions();
    EXPECT_FALSE(pSprite->HasActions());

    // A 100 ms move and a 300 ms fade queued at once.
    pSprite->SetPosition3D(0, 0, 7);
    pSprite->SetTransparency(0);
    pSprite->AddAction(MoveAction(*pSprite, 100, 0, 100));
    KGLSpriteAction *pFade = new KGLSpriteAction;
    pFade->SetTransparencyTo(pSprite, 240);
    pFade->SetDuration(300, 0);
    pSprite->AddAction(pFade);
    ASSERT_EQ(pSprite->GetActionCount(), 2u);
    // The move ends here and shows its final x of 100, but leaves the queue in the same call. The
    // fade is at 100 of 300 ms.
    pSprite->RunActions(100);
    EXPECT_EQ(pSprite->GetParameter().vDst.x, 100.0);
    EXPECT_EQ(pSprite->GetActionCount(), 1u);
    // Reset here so that the count below covers a single step.
    parent.m_nRequests = 0;
    pSprite->RunActions(100);
    EXPECT_EQ(pSprite->GetParameter().vDst.x, 0.0) << "back at the start-state value";
    // The fade is at 200 of 300 ms, and 240 * 2 / 3 = 160.
    EXPECT_EQ(pSprite->GetParameter().nTransparency, 160);
    EXPECT_EQ(pSprite->GetParameter().vDst.z, 7.0);
    // The parent redraws the union of the places before and after.
    EXPECT_EQ(parent.m_nRequests, 1);
    EXPECT_EQ(parent.m_last.left, 0);
    // The sprite went from 100..109 back to 0..9, so one rectangle from 0 to 109 covers both
    // places.
    EXPECT_EQ(parent.m_last.right, 109);
    pSprite->RunActions(100);
    EXPECT_FALSE(pSprite->HasActions());
    EXPECT_EQ(pSprite->GetParameter().nTransparency, 240) << "the fade's end state stays";

    // Without a rectangle the parent redraws itself wholly; a changed
    // filter parameter invalidates the whole sprite.
    pSprite->m_bHasRect = false;
    parent.m_nWhole = 0;
    pSprite->AddAction(MoveAction(*pSprite, 50, 0, 100));
    // The request comes from AddAction itself, because showing t = 0 on an empty queue already
    // redraws.
    EXPECT_EQ(parent.m_nWhole, 1);
    pSprite->ClearActions();
    KGLSpriteAction *pFilter = new KGLSpriteAction;
    pFilter->SetFilterTo(pSprite, 100);
    pFilter->SetDuration(100, 0);
    pSprite->AddAction(pFilter);
    // Adding the action may have caused requests of its own, so the counter starts afresh just
    // before the step under test.
    pSprite->m_nWhole = 0;
    pSprite->RunActions(50);
    EXPECT_EQ(pSprite->m_nWhole, 1);
    EXPECT_EQ(pSprite->GetParameter().paramFilter, 50);
    pSprite->ClearActions();
}

TEST(SpriteActionQueue, FlushClearAndModes)
{
    RecordingSprite parent;
    RecordingSprite *pSprite = new RecordingSprite;
    parent.AddChild(pSprite);

    // Flushing an empty queue changes and invalidates nothing.
    pSprite->SetPosition(5, 6);
    const KGLSprite::Parameter before = pSprite->GetParameter();
    parent.m_nRequests = pSprite->m_nRequests = 0;
    pSprite->FlushActions();
    pSprite->FlushOnceActions();
    // Both counters start at 0 and can only grow, so a sum of 0 proves that neither sprite was
    // asked to redraw.
    EXPECT_EQ(parent.m_nRequests + pSprite->m_nRequests, 0);
    EXPECT_EQ(pSprite->GetParameter().vDst.x, before.vDst.x);

    // FlushOnceActions finishes the once actions and keeps the loops.
    KGLSpriteAction *pLoop = MoveAction(*pSprite, 100, 6, 1000);
    pLoop->SetActionType(KGLSprite::Action::actionLoop);
    pSprite->AddAction(pLoop);
    KGLSpriteAction *pFade = new KGLSpriteAction;
    pFade->SetTransparencyTo(pSprite, 200);
    pFade->SetDuration(1000, 0);
    pSprite->AddAction(pFade);
    KGLSpriteAction *pTurn = MoveAction(*pSprite, 0, 0, 1000);
    pTurn->SetActionType(KGLSprite::Action::actionTurn);
    // InsertAction puts the action in front, so the order is now turn, loop, fade. The indexes
    // checked after the flush rely on it.
    pSprite->InsertAction(pTurn);
    EXPECT_EQ(pSprite->GetActionAt(0), pTurn);
    EXPECT_TRUE(pSprite->IsAction());
    pSprite->FlushOnceActions();
    ASSERT_EQ(pSprite->GetActionCount(), 2u);
    EXPECT_EQ(pSprite->GetActionAt(0), pTurn);
    EXPECT_EQ(pSprite->GetActionAt(1), pLoop);
    // IsAction looks for once actions, not for a filled queue: two repeating actions are still
    // queued here, yet it answers false.
    EXPECT_FALSE(pSprite->IsAction());
    EXPECT_EQ(pSprite->GetParameter().nTransparency, 200);

    pSprite->PauseAllActions();
    EXPECT_TRUE(pLoop->IsPaused() && pTurn->IsPaused());
    pSprite->RestartAllActions();
    EXPECT_FALSE(pLoop->IsPaused() || pTurn->IsPaused());

    // The copy carries copies of the queued actions.
    KGLSprite copy(*pSprite);
    ASSERT_EQ(copy.GetActionCount(), 2u);
    // A different pointer shows that the copy has its own action objects, so advancing or deleting
    // one queue cannot disturb the other.
    EXPECT_NE(copy.GetActionAt(1), pLoop);
    EXPECT_EQ(copy.GetActionAt(1)->GetActionType(), KGLSprite::Action::actionLoop);
    EXPECT_EQ(copy.GetActionParameter().vDst.x, pSprite->GetActionParameter().vDst.x);

    pSprite->RemoveActionsByMode(KGLSprite::Action::actionTurn);
    ASSERT_EQ(pSprite->GetActionCount(), 1u);
    EXPECT_EQ(pSprite->GetActionAt(0), pLoop);

    // FlushActions finishes the loops too, at t = 1.0.
    pSprite->FlushActions();
    EXPECT_FALSE(pSprite->HasActions());
    EXPECT_EQ(pSprite->GetParameter().vDst.x, 100.0);

    // SetActionLinearTo: a once fade with a move and a zoom.
    const K2DVector position(25, 30), zoom(2, 4);
    // The first argument is the duration and the second the transparency to reach. Halfway, at 100
    // of 200 ms, x is (100 + 25) / 2 = 62.5, the y zoom is (1 + 4) / 2 = 2.5 and the transparency
    // is 56 / 2 = 28.
    KGLSpriteAction *pLinear = pSprite->SetActionLinearTo(200, 56, &position, &zoom, 1, 1);
    ASSERT_NE(pLinear, nullptr);
    EXPECT_EQ(pLinear->GetAbsoluteFlags(), 0x2307u);
    pSprite->RunActions(100);
    EXPECT_EQ(pSprite->GetParameter().vDst.x, 62.5);
    EXPECT_EQ(pSprite->GetParameter().vZoom.y, 2.5);
    // The flush went back to the start-state block's transparency 0 first.
    EXPECT_EQ(pSprite->GetParameter().nTransparency, 28);
}

// Fills an action so that its groups have curves of different lengths, then checks that saving,
// loading and duplicating keep the bytes, and that short or oversized input is answered with 1.
TEST(SpriteActionBody, RoundTripsAndRefusesBadInput)
{
    KGLSprite sprite;
    sprite.SetTransparency(3);
    KGLSpriteAction action;
    action.SetMoveTo(&sprite, 1.25, -2.5, 0.5, 2);
    KSystem::KArray<K2DVector> plane;
    plane.Add(K2DVector(1, 2));
    plane.Add(K2DVector(3, 4));
    action.SetCenterCurve(plane, true);
    action.SetZoomCurve(plane, false);
    action.SetAngleCurve(Doubles({1, 2, 3, 4, 5, 6, 7}), false);
    action.SetTransparencyTo(&sprite, 250);
    action.SetFilterParamCurve(Doubles({-1}), true);
    action.SetActionType(KGLSprite::Action::actionTurn);
    action.SetDuration(1234, 56);
    action.Pause();
    KGLSprite::Parameter param = {};
    // The 56 ms delay is used up and 4 ms of running time remain, so the body is saved in the
    // middle of a run and not in its initial state.
    action.Advance(param, 60);

    KGLSprite::Action base;
    base.SetDuration(77, 8);
    base.SetActionType(2);
    const std::vector<uint8_t> baseBytes = SavedBytes(base);
    ASSERT_EQ(baseBytes.size(), 28u);
    const std::vector<uint8_t> bytes = SavedBytes(action);
    // After the 28 bytes of the base come six groups, each a 4-byte count followed by its points:
    // 24 bytes for a 3D vector, 16 for a 2D vector and 8 for a double. The total is 308.
    ASSERT_EQ(bytes.size(), 28u + 4 + 4 * 24 + 4 + 2 * 16 + 4 + 2 * 16 + 4 + 7 * 8 + 4 + 4 * 8 + 4 + 8);

    struct Body
    {
        const char *name;
        KGLObject *(*make)();
        const std::vector<uint8_t> *pBytes;
    } bodies[] = {
        {"base action", []() -> KGLObject * { return new KGLSprite::Action; }, &baseBytes},
        {"curve action", []() -> KGLObject * { return new KGLSpriteAction; }, &bytes},
    };
    for (const Body &body : bodies)
    {
        SCOPED_TRACE(body.name);
        KGLObject *pLoaded = body.make();
        FixedStream stream(*body.pBytes);
        ASSERT_EQ(pLoaded->LoadObject(&stream), 0);
        // Saving again and comparing also covers fields that have no getter in this test.
        EXPECT_EQ(SavedBytes(*pLoaded), *body.pBytes) << "byte for byte";
        KGLObject *pCopy = pLoaded->Duplicate();
        EXPECT_EQ(SavedBytes(*pCopy), *body.pBytes) << "the duplicate too";
        delete pCopy;
        delete pLoaded;
        // Every truncated prefix answers 1.
        for (size_t n = 0; n < body.pBytes->size(); ++n)
        {
            KGLObject *pShort = body.make();
            FixedStream shortStream(*body.pBytes, n);
            // For the curve action, a prefix of 28 bytes or more holds a complete base, so the
            // failure then has to come from a missing count or missing points.
            EXPECT_EQ(pShort->LoadObject(&shortStream), 1) << n;
            delete pShort;
        }
    }
    KGLSprite::Action unchanged;
    FixedStream shortBase(baseBytes, 27);
    unchanged.LoadObject(&shortBase);
    // The 27 bytes include the duration of 77, but it must not reach the object until the whole
    // body has been read.
    EXPECT_EQ(unchanged.GetDuration(), 0u) << "a short base body changes nothing";

    // A count of 0xFFFFFFFF (and one just above the limit) is refused
    // without a large allocation.
    for (uint32_t nCount : {0xFFFFFFFFu, (uint32_t)kglMaxSavedCount + 1})
    {
        std::vector<uint8_t> huge(baseBytes);
        // The count is stored with its low byte first, directly after a valid base body, so it is
        // read as the length of the first curve.
        for (int b = 0; b < 4; ++b)
            huge.push_back((uint8_t)(nCount >> (8 * b)));
        // Some data follows the count, but far less than it promises. The refusal therefore cannot
        // rest on the stream being empty.
        huge.resize(huge.size() + 240, 0);
        KGLSpriteAction loaded;
        // Created after the test data is built, and before the load whose requests matter.
        kglx_test::LargestRequest watch;
        FixedStream stream(huge);
        EXPECT_EQ(loaded.LoadObject(&stream), 1);
        EXPECT_LT(kglx_test::LargestRequest::Largest(), (size_t)4096);
    }

    // A count that cannot be written whole gives 1, even for empty curves.
    KGLSpriteAction empty;
    // The first size ends inside the first count, the second inside the count after it. An empty
    // curve still writes its count, so both must fail.
    for (size_t n : {28u + 2u, 28u + 4u + 3u})
    {
        FixedStream tight(std::vector<uint8_t>(n, 0));
        EXPECT_EQ(empty.SaveObject(&tight), 1) << n;
    }
    FixedStream baseShort(std::vector<uint8_t>(27, 0));
    EXPECT_EQ(base.SaveObject(&baseShort), 1);
}

TEST(SpriteActionBody, Filter2BitGoesWithoutItsCurve)
{
    KGLSprite sprite;
    KGLSpriteAction action;
    action.SetFilter2To(&sprite, 90);
    KSystem::KArray<double> curve = Doubles({0, 1, 2, 3});
    // Both flags are now set, since setting the relative curve does not clear the absolute bit
    // left by SetFilter2To.
    action.SetFilter2ParamCurve(curve, true);
    ASSERT_EQ(action.GetAbsoluteFlags() & 0x8000u, 0x8000u);
    const std::vector<uint8_t> bytes = SavedBytes(action);

    KGLSpriteAction loaded;
    FixedStream stream(bytes);
    ASSERT_EQ(loaded.LoadObject(&stream), 0);
    // The curve does not come back with the body. If the bit stayed, the empty curve would set the
    // parameter to 0, as in the last curve group case, and the 33 below would be lost.
    EXPECT_EQ(loaded.GetAbsoluteFlags() & 0x8000u, 0u);
    EXPECT_EQ(loaded.GetRelativeFlags() & 0x8000u, 0u);
    KGLSprite::Parameter param = sprite.GetParameter();
    param.paramFilter2 = 33;
    loaded.Apply(param, 0.5);
    EXPECT_EQ(param.paramFilter2, 33) << "a reloaded action leaves paramFilter2 alone";

    // An action that keeps its filter-2 curve keeps the bit.
    KGLSpriteAction keeps;
    // Set before the load, which does not touch this curve, so here the loaded bit still has
    // points to work with.
    keeps.SetFilter2ParamCurve(curve, false);
    FixedStream again(bytes);
    ASSERT_EQ(keeps.LoadObject(&again), 0);
    EXPECT_EQ(keeps.GetAbsoluteFlags() & 0x8000u, 0x8000u);
}

TEST(SpriteActionBody, RegisteredByClassName)
{
    // The names are the keys by which objects are created, so renaming a class without its
    // registered name breaks the lookup. GetClassName must return the same text, or a name taken
    // from an object could not be used to create another.
    for (const wchar_t *pwszName : {L"KovaraGL::KGLSprite::Action", L"KovaraGL::KGLSpriteAction",
                                    L"KovaraGL::KGLSprite::Imager", L"KovaraGL::KGLSpriteAnimator"})
    {
        NSLObject *pObject = KGLObject::NewObject(pwszName);
        ASSERT_NE(pObject, nullptr) << pwszName;
        KSystem::KString strName(pObject->GetClassName());
        EXPECT_TRUE(strName == pwszName);
        delete pObject;
    }
}
