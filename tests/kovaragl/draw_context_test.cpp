// Shape tessellation of the draw-context interface, against a target that
// records the primitive calls.
#include "common/kovaragl/kgl_draw_context_interface.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using KovaraGL::KGLDrawContextInterface;

namespace {

// Checks how the shape calls of the draw context turn into primitive calls. A test hands a shape
// to a recorder derived from the interface; the shape code calls back into the recorder's line or
// polygon override, which copies the points, and the test then reads the copy. The two overrides
// return different non-zero codes, so a shape's return value also tells whether the primitive's
// result was passed on. Records pile up in order, so later checks depend on how many earlier calls
// succeeded.
struct Call
{
    char kind; // 'L' lines, 'P' polygon
    uint32_t count;
    std::vector<float> points;
};

class RecordingDraw : public KGLDrawContextInterface
{
public:
    int DrawPoints(const float *, uint32_t, uint32_t, double, int32_t) override { return 0; }
    int DrawLines(const float *p, uint32_t count, uint32_t, double, int32_t) override
    {
        // For lines, count is the number of segments, so there is one point more than count, at
        // two floats a point. For polygons below, count is the number of points.
        m_calls.push_back({'L', count, std::vector<float>(p, p + 2 * (count + 1))});
        return 5;
    }
    int FillPolygon(const float *p, uint32_t count, uint32_t, double, int32_t) override
    {
        m_calls.push_back({'P', count, std::vector<float>(p, p + 2 * count)});
        return 7;
    }
    int ResetGradation() override { return 0; }
    int SetLinearGradation(float, float, float, float, const uint32_t *, uint32_t) override { return 0; }
    int SetCircularGradation(float, float, float, const uint32_t *, uint32_t) override { return 0; }

    std::vector<Call> m_calls;
};

constexpr float kPi = 3.14159265f;

} // namespace

TEST(DrawContext, SegmentCountsOfEllipsesAndArcs)
{
    // Lambdas without captures convert to plain function pointers, which lets one table hold
    // different shape calls.
    struct Case
    {
        const char *name;
        int (*draw)(RecordingDraw &);
        char kind;
        uint32_t count;
    } cases[] = {
        {"ellipse 1", [](RecordingDraw &d) { return d.DrawEllipse(0, 0, 1, 1, 1, 0, 0); }, 'L', 32},
        {"ellipse 200", [](RecordingDraw &d) { return d.DrawEllipse(0, 0, 200, 200, 1, 0, 0); }, 'L', 90},
        {"fill 1", [](RecordingDraw &d) { return d.FillEllipse(0, 0, 1, 1, 1, 0, 0); }, 'P', 12},
        {"fill 200", [](RecordingDraw &d) { return d.FillEllipse(0, 0, 200, 200, 1, 0, 0); }, 'P', 312},
        {"fill 1e9 capped", [](RecordingDraw &d) { return d.FillEllipse(0, 0, 1e9f, 1e9f, 1, 0, 0); }, 'P', 4096},
        {"arc", [](RecordingDraw &d) { return d.DrawArc(3, 4, 10, 10, kPi / 2, 0, 1, 0, 0); }, 'L', 14},
        {"line", [](RecordingDraw &d) { return d.DrawLine(0, 0, 0, 0, 1, 0, 0); }, 'L', 1},
        {"rect", [](RecordingDraw &d) { return d.FillRectangle(1, 2, 3, 4, 1, 0, 0); }, 'P', 4},
    };
    for (const Case &c : cases)
    {
        RecordingDraw d;
        // The expected result is the recorder's own return code, so a shape call that swallowed it
        // and returned 0 would fail here.
        EXPECT_EQ(c.draw(d), c.kind == 'L' ? 5 : 7) << c.name;
        ASSERT_EQ(d.m_calls.size(), 1u) << c.name;
        EXPECT_EQ(d.m_calls[0].kind, c.kind) << c.name;
        EXPECT_EQ(d.m_calls[0].count, c.count) << c.name;
    }

    // The arc outline starts and ends at the centre: 15 points in all.
    RecordingDraw d;
    // The quarter runs from angle 0 to half pi around (3, 4) with radius 10. Point 1 is therefore
    // (13, 4), and point 13, the last before the return to the centre, has y = 4 + 10 = 14.
    d.DrawArc(3, 4, 10, 10, 0, kPi / 2, 1, 0, 0);
    const std::vector<float> &p = d.m_calls[0].points;
    ASSERT_EQ(p.size(), 30u);
    EXPECT_EQ(p[0], 3.0f);
    EXPECT_EQ(p[1], 4.0f);
    EXPECT_EQ(p[28], 3.0f);
    EXPECT_EQ(p[29], 4.0f);
    EXPECT_NEAR(p[2], 13.0f, 1e-5);
    EXPECT_NEAR(p[27], 14.0f, 1e-5);

    d.m_calls.clear();
    d.FillRectangle(1, 2, 3, 4, 1, 0, 0);
    // The arguments are x, y, width and height, so the right edge is 1 + 3 = 4 and the bottom edge
    // is 2 + 4 = 6.
    EXPECT_EQ(d.m_calls[0].points, (std::vector<float>{1, 2, 4, 2, 4, 6, 1, 6}));
}

TEST(DrawContext, FillArcPiecesAndBezierSegments)
{
    // Floats near 4e16 lie 2^32 apart, and even doubles there are 8 apart, so adding pi rounds
    // back to the same number. A loop that steps by half a turn until it reaches the end would not
    // finish.
    struct ArcCase
    {
        float from, to;
        size_t pieces;
    } arcs[] = {{0, 2 * kPi, 2}, {0, 1.5f * kPi, 2}, {1, 1, 0}, {0, 1e9f, 2},
                // Angles so large that adding half a turn gives the angle
                // back: still at most two pieces, and the call returns.
                {4e16f, std::nextafterf(4e16f, INFINITY), 2}, {-7e16f, std::nextafterf(-7e16f, 0), 2}};
    for (const ArcCase &c : arcs)
    {
        RecordingDraw d;
        // Unlike the other shapes, a filled arc does not hand back the polygon's 7. It returns 0,
        // also when equal angles give no piece.
        EXPECT_EQ(d.FillArc(0, 0, 50, 50, c.from, c.to, 1, 0, 0), 0);
        ASSERT_EQ(d.m_calls.size(), c.pieces) << c.to;
        for (const Call &call : d.m_calls)
        {
            EXPECT_EQ(call.kind, 'P');
            EXPECT_GE(call.count, 8u);
            EXPECT_LE(call.count, 182u);
        }
    }
    // The second piece of three quarters covers the last quarter.
    RecordingDraw d;
    d.FillArc(0, 0, 50, 50, 0, 1.5f * kPi, 1, 0, 0);
    const Call &second = d.m_calls[1];
    // The second piece begins at angle pi, on the rim at x = -50. Its last rim point is the next
    // to last of the polygon, and at three quarters of a turn its y is -50.
    EXPECT_NEAR(second.points[0], -50.0f, 1e-3);
    EXPECT_NEAR(second.points[2 * second.count - 4 + 1], -50.0f, 1e-3);

    // 7 points: two segments of at least 8 steps; 6 points: one; 3: refused.
    const float ctrl[14] = {0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0};
    RecordingDraw b;
    // Neighbouring cubic segments share an end point, so n segments take 3n + 1 points. Seven
    // points make two segments whose joint, point 8 of the output, is control point 3.
    EXPECT_EQ(b.DrawBezier(ctrl, 7, 1, 0, 0), 5);
    EXPECT_EQ(b.m_calls[0].count, 16u);
    EXPECT_NEAR(b.m_calls[0].points[2 * 8], 3.0f, 1e-5);
    EXPECT_NEAR(b.m_calls[0].points[2 * 16], 6.0f, 1e-5);
    EXPECT_EQ(b.DrawBezier(ctrl, 6, 1, 0, 0), 5);
    EXPECT_EQ(b.m_calls[1].count, 8u);
    EXPECT_EQ(b.DrawBezier(ctrl, 3, 1, 0, 0), 1);
    EXPECT_EQ(b.m_calls.size(), 2u);

    // Huge control polygons are capped per segment.
    const float far[8] = {0, 0, 1e9f, 0, -1e9f, 0, 0, 0};
    EXPECT_EQ(b.DrawBezier(far, 4, 1, 0, 0), 5);
    EXPECT_EQ(b.m_calls[2].count, KGLDrawContextInterface::kMaxBezierSteps);

    // Segments whose capped steps together pass the total cap are refused
    // before any point is made.
    const uint32_t segments = KGLDrawContextInterface::kMaxBezierPoints / KGLDrawContextInterface::kMaxBezierSteps + 1;
    std::vector<float> many;
    for (uint32_t k = 0; k < segments; ++k)
        many.insert(many.end(), {0, 0, 1e9f, 0, -1e9f, 0});
    many.insert(many.end(), {0, 0});
    EXPECT_EQ(b.DrawBezier(many.data(), 3 * segments + 1, 1, 0, 0), 3);
    EXPECT_EQ(b.m_calls.size(), 3u);
}

TEST(DrawContext, NonFiniteInputIsRefused)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    RecordingDraw d;
    EXPECT_EQ(d.DrawEllipse(0, 0, nan, 1, 1, 0, 0), 3);
    EXPECT_EQ(d.FillEllipse(0, 0, inf, 1, 1, 0, 0), 3);
    EXPECT_EQ(d.DrawArc(0, 0, 1, 1, 0, nan, 1, 0, 0), 3);
    EXPECT_EQ(d.FillArc(0, 0, 1, 1, -inf, 0, 1, 0, 0), 3);
    EXPECT_EQ(d.FillArc(0, 0, 50, 50, 0, nan, 1, 0, 0), 3);
    // Equal finite angles give an empty arc and 0, so this pair shows that the finite check comes
    // before that shortcut.
    EXPECT_EQ(d.FillArc(0, 0, 50, 50, inf, inf, 1, 0, 0), 3);
    const float ctrl[8] = {0, 0, nan, 0, 2, 0, 3, 0};
    EXPECT_EQ(d.DrawBezier(ctrl, 4, 1, 0, 0), 3);
    // One recorder serves the whole test, so this single check covers each refused call above.
    EXPECT_TRUE(d.m_calls.empty());
}
