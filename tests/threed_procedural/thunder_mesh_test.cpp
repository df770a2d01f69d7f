// The thunder generator: aging, the spawn rules and their bounds, the
// reset, the shapes' geometry, the tip and fade profiles of the built
// points, the bands facing the camera, the per-generation budget and the
// random word shared by every controller from its start.
#include <gtest/gtest.h>

#include "support/generator_fixtures.h"
#include "threed/geometry/k3d_geometry_limits.h"
#include "threed/geometry/k3d_path_curve.h"
#include "threed/geometry/k3d_random_step.h"
#include "threed/procedural/k3d_thunder_mesh_controller.h"
#include "threed/scene/k3d_scene.h"

#include <cmath>
#include <limits>
#include <vector>

using namespace KovaraGL;
using namespace generator_test;
// Checks the bolt generator through its public steps: parameters are set, Advance ages and spawns
// bolts, BuildBolt or Generate turns them into points and vertices. Much of it rests on the
// controller's random word, which starts at a known value, so a test can replay the same draws
// beside the controller and compare exact results. A change in the number or order of draws
// therefore breaks several tests at once, even when the shapes still look right.
typedef K3DThunderMeshController TM;

namespace {

constexpr double kPi = 3.14159265358979323846;

// A controller that spawns only what a test asks for.
struct Quiet
{
    TM c;
    // With a rate of 0 and a minimum of 0 a step adds no bolts, so the list holds just what
    // AddBolt put there. A step still takes its one spawn draw from the random word.
    Quiet()
    {
        c.SetParameterReal(TM::paramGenCount, 0);
        c.SetParameterInteger(TM::paramGenMinCount, 0);
    }
};

double Length(const K3DVector &v)
{
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

// Gives each node the same point three times, which makes the path run straight from one point to
// the next. The assertion ends only this helper when it fails; the calling test carries on.
void SetCurve(TM &c, const std::vector<K3DFloatVector> &points)
{
    std::vector<K3DPathNodeBlock::Node> nodes(points.size());
    for (size_t i = 0; i < points.size(); ++i)
        K3DPathCurvePoint::Fill(nodes[i], points[i], points[i], points[i]);
    ASSERT_EQ(0, c.GetCurve().SetNodes((uint32_t)nodes.size(), nodes.data()));
}

} // namespace

TEST(ThunderMesh, AgingKeepsAFreshBoltForOneStep)
{
    // Lives in seconds against the 16 ms step that frees the bolt. A life of 10 ms is already over
    // at step 1, yet the bolt goes at step 2, because the first step only clears its fresh mark. A
    // life of 50 ms outlasts 48 ms and goes at step 4, at 64 ms.
    const struct
    {
        double rLife;
        int nFreedAt;
    } cases[] = {{0.01, 2}, {0.05, 4}, {0.0, 2}, {0.016, 2}, {0.017, 2}};
    for (const auto &k : cases)
    {
        SCOPED_TRACE(k.rLife);
        Quiet q;
        const K3DVector points[2] = {K3DVector(0, 0, 0), K3DVector(1, 0, 0)};
        ASSERT_TRUE(q.c.AddBolt(points, 2, TM::LifeMilliseconds(k.rLife)));
        int nStep = 0;
        // The limit of 10 steps keeps a bolt that is never freed from hanging the test.
        while (q.c.GetBoltCount() != 0 && nStep < 10)
        {
            q.c.Advance(nullptr, nullptr, 16);
            ++nStep;
            if (q.c.GetBoltCount() != 0)
            {
                EXPECT_EQ(0, q.c.GetBolt(0)->fresh);
                EXPECT_EQ(16u * nStep, q.c.GetBolt(0)->elapsed);
            }
        }
        EXPECT_EQ(k.nFreedAt, nStep);
    }
}

TEST(ThunderMesh, SpawnRulesAndTheirBounds)
{
    const uint32_t kInt32Max = 2147483647u;
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    // The expected count is milliseconds times rate over 1000, or the shortfall below the minimum:
    // 3 wanted with 1 live gives 2. The maximum is compared with the live count before spawning,
    // so 30 live of 30 still gets 2 more, while 31 blocks even a minimum of 40.
    const struct
    {
        const char *name;
        uint32_t ms;
        double rRate;
        uint32_t nLive;
        int32_t nMin, nMax;
        uint32_t nWant;
    } cases[] = {
        {"whole bolts", 1000, 3.0, 0, 0, 30, 3},
        {"max reached still spawns", 1000, 2.0, 30, 0, 30, 2},
        {"above max spawns nothing", 1000, 2.0, 31, 0, 30, 0},
        {"minimum refill", 16, 0.0, 1, 3, 30, 2},
        {"minimum met", 16, 0.0, 3, 3, 30, 0},
        {"minimum above max", 16, 0.0, 31, 40, 30, 0},
        // The bounds on document values.
        {"huge rate", 1000, 1e9, 0, 0, 1 << 30, TM::maxSpawnPerStep},
        {"huge minimum", 16, 0.0, 0, (int32_t)kInt32Max, (int32_t)kInt32Max, TM::maxSpawnPerStep},
        {"negative rate", 1000, -50.0, 0, 0, 30, 0},
        {"infinite rate", 1000, std::numeric_limits<double>::infinity(), 0, 0, 30, 0},
        {"rate not a number", 1000, kNaN, 0, 0, 30, 0},
        {"long step", 0xFFFFFFFFu, 100.0, 0, 0, 30, TM::maxSpawnPerStep},
    };
    for (const auto &k : cases)
    {
        SCOPED_TRACE(k.name);
        // Both words start equal and one is stepped once by hand; comparing them afterwards shows
        // that even the cases that spawn nothing take exactly one draw.
        uint32_t random = 1, expected = 1;
        k3dRandomStep(expected);
        EXPECT_EQ(k.nWant, TM::SpawnCount(random, k.ms, k.rRate, k.nLive, k.nMin, k.nMax));
        EXPECT_EQ(expected, random) << "one unit draw every step";
    }
    // The fractional part spawns one more when it is above the draw.
    for (uint32_t seed : {1u, 2u, 77u, 123456u, 0xDEADBEEFu})
    {
        // The draw is taken from a copy, so the seed stays unchanged for SpawnCount, which will
        // draw the same number.
        uint32_t probe = seed;
        const float u = k3dRandomUnit(probe);
        const uint32_t ms = 16;
        // At 16 ms these rates give 0.16, 0.64 and exactly 1.0 bolts; the last has no fraction, so
        // it yields 1 whatever the draw is.
        for (double rate : {10.0, 40.0, 62.5})
        {
            const double x = ms * rate / 1000.0;
            uint32_t random = seed;
            const uint32_t nWant = (uint32_t)std::floor(x) + (x - std::floor(x) > (double)u ? 1 : 0);
            EXPECT_EQ(nWant, TM::SpawnCount(random, ms, rate, 0, 0, 30)) << seed << " " << rate;
        }
    }
    // Each step spawns them; a minimum count refills the list every step.
    TM c;
    // With the rate at 0 the minimum is the only source of bolts, so the count has to be exactly
    // 3.
    c.SetParameterReal(TM::paramGenCount, 0);
    c.SetParameterInteger(TM::paramGenMinCount, 3);
    for (int i = 0; i < 5; ++i)
    {
        c.Advance(nullptr, nullptr, 16);
        EXPECT_EQ(3u, c.GetBoltCount());
    }
}

TEST(ThunderMesh, LifeIsClampedBeforeRounding)
{
    // 0.0625 s is 62.5 ms and rounds up to 63. 2147483.6475 s is 2147483647.5 ms, which rounding
    // first would carry past the largest signed 32-bit value; clamping first keeps it at that
    // value. A life that is not a number becomes 0.
    const struct
    {
        double rLife;
        uint32_t nWant;
    } cases[] = {{0.5, 500},
                 {0.0625, 63},
                 {0.0004999, 0},
                 {-1.0, 0},
                 {-1e300, 0},
                 {1e10, 2147483647u},
                 {2147483.6475, 2147483647u},
                 {std::numeric_limits<double>::quiet_NaN(), 0},
                 {std::numeric_limits<double>::infinity(), 2147483647u}};
    for (const auto &k : cases)
        EXPECT_EQ(k.nWant, TM::LifeMilliseconds(k.rLife)) << k.rLife;
    TM c;
    // The same clamp has to apply when the life comes from a parameter. The bolt is still listed
    // after the step that spawned it, although nothing remains of its life.
    c.SetParameterReal(TM::paramThunderLife, -2.0);
    c.SetParameterInteger(TM::paramGenMinCount, 1);
    c.Advance(nullptr, nullptr, 16);
    ASSERT_EQ(1u, c.GetBoltCount());
    EXPECT_EQ(0u, c.GetBolt(0)->remaining);
}

TEST(ThunderMesh, ResetEmptiesTheListAndKeepsTheWord)
{
    TM c;
    c.SetParameterInteger(TM::paramGenMinCount, 4);
    c.Advance(nullptr, nullptr, 16);
    ASSERT_EQ(4u, c.GetBoltCount());
    const uint32_t word = c.GetRandom();
    // The last argument decides: 2 leaves the four bolts alone and 3 empties the list. The random
    // word survives, so bolts spawned after a reset continue the sequence instead of repeating it.
    c.LateAdvance(nullptr, 0.0, 2);
    EXPECT_EQ(4u, c.GetBoltCount());
    c.LateAdvance(nullptr, 0.0, 3);
    EXPECT_EQ(0u, c.GetBoltCount());
    EXPECT_EQ(word, c.GetRandom());
    // Two controllers from their start draw the same sequence.
    TM a, b;
    for (TM *p : {&a, &b})
    {
        p->SetParameterInteger(TM::paramGenMinCount, 2);
        p->SetParameterString(TM::paramGenShape, L"radial");
        for (int i = 0; i < 3; ++i)
            p->Advance(nullptr, nullptr, 16);
    }
    ASSERT_EQ(a.GetBoltCount(), b.GetBoltCount());
    EXPECT_EQ(a.GetRandom(), b.GetRandom());
    // Compared for exact equality, since equal draws go through the same arithmetic. Index 2 is
    // the outer end of a radial bolt, which has three points.
    for (uint32_t i = 0; i < a.GetBoltCount(); ++i)
        EXPECT_EQ(a.GetBolt(i)->points[2].x, b.GetBolt(i)->points[2].x);
    // The word starts at 1: the first step's draw is the step of 1.
    TM d;
    uint32_t want = 1;
    k3dRandomStep(want);
    d.SetParameterReal(TM::paramGenCount, 0);
    d.Advance(nullptr, nullptr, 16);
    EXPECT_EQ(want, d.GetRandom());
}

TEST(ThunderMesh, ShapesPlaceTheirPoints)
{
    const double r = 2.0, k = 0.25;
    for (int shape = 0; shape < TM::shapeCount; ++shape)
    {
        SCOPED_TRACE(shape);
        TM c;
        c.SetParameterString(TM::paramGenShape, TM::s_shapeNames[shape]);
        c.SetParameterReal(TM::paramGenRadius, r);
        c.SetParameterReal(TM::paramGenTipShrink, k);
        c.SetParameterReal(TM::paramThunderLength, 0.6);
        c.SetParameterReal(TM::paramGenCount, 0);
        c.SetParameterInteger(TM::paramGenMinCount, 20);
        // Two legs at a right angle, 3 and 4 long. It is set for every shape, though only the
        // curve shape's checks depend on it.
        SetCurve(c, {K3DFloatVector(0, 0, 0), K3DFloatVector(3, 0, 0), K3DFloatVector(3, 4, 0)});
        c.Advance(nullptr, nullptr, 16);
        ASSERT_EQ(20u, c.GetBoltCount());
        for (uint32_t b = 0; b < 20; ++b)
        {
            const TM::Bolt &bolt = *c.GetBolt(b);
            const uint32_t n = bolt.points.GetLength();
            // Relies on the order of the shape values: those up to shapeRing are the 16-point arcs
            // around the centre.
            if (shape <= TM::shapeRing)
            {
                ASSERT_EQ(16u, n);
                for (uint32_t i = 0; i < n; ++i)
                {
                    // The radius shrinks towards both ends: at i = 0, s is 0.25 and the point lies
                    // 0.5 from the centre; at i = 7, s is about 0.997 and the distance about 1.99.
                    const double t = i / 15.0, s = 1 - (1 - k) * (2 * t - 1) * (2 * t - 1);
                    EXPECT_NEAR(r * s, Length(bolt.points[i]), 1e-12) << i;
                    if (shape == TM::shapeRing)
                    {
                        EXPECT_NEAR(0.0, bolt.points[i].y, 1e-12);
                    }
                    if (shape == TM::shapeSphereH)
                    {
                        // The arc has to stay at least 0.1 radians above the horizontal plane,
                        // measured at the point's own shrunken radius.
                        EXPECT_GE(bolt.points[i].y, r * s * std::sin(0.1) - 1e-6);
                    }
                }
            }
            else if (shape == TM::shapeRadial)
            {
                ASSERT_EQ(3u, n);
                const double l = Length(bolt.points[2]);
                // With a radius of 2 the length may vary from 1.2 to 2.8, and the middle point
                // lies halfway out.
                EXPECT_GE(l, r * 0.6 - 1e-12);
                EXPECT_LE(l, r * 1.4 + 1e-12);
                EXPECT_NEAR(l / 2, Length(bolt.points[1]), 1e-12);
            }
            else
            {
                // ((3 - 1) 0.6 + 1) 8 = 17.6 rounds to 18 samples on the path.
                ASSERT_EQ(18u, n);
                for (uint32_t i = 0; i < n; ++i)
                {
                    const K3DVector &p = bolt.points[i];
                    // A point passes when it is on the first leg (y = 0, x from 0 to 3) or on the
                    // second (x = 3, y from 0 to 4).
                    const bool bFirst = std::fabs(p.y) < 1e-9 && p.x >= -1e-9 && p.x <= 3 + 1e-9;
                    const bool bSecond = std::fabs(p.x - 3) < 1e-9 && p.y >= -1e-9 && p.y <= 4 + 1e-9;
                    EXPECT_TRUE(bFirst || bSecond) << i;
                }
            }
        }
    }
    // The shape table's X rotation turns the standard way: "sphere" with no
    // turns about Y and Z and a quarter turn about X takes the arc's start
    // (0, -r, 0) to (0, 0, r) ... as p' = Rx(-b) p; a first draw chosen so.
    TM c;
    c.SetParameterReal(TM::paramGenCount, 0);
    c.SetParameterInteger(TM::paramGenMinCount, 1);
    // A shrink of 1 makes s equal 1 along the whole arc, so the first point is not pulled inwards.
    // The radius keeps its default, which the expected position takes to be 1.
    c.SetParameterReal(TM::paramGenTipShrink, 1);
    c.Advance(nullptr, nullptr, 16);
    // Replays the controller's draws: one step for the spawn count, then the three angles. Their
    // order matters, and the declarators below are evaluated from left to right.
    uint32_t w = 1;
    k3dRandomStep(w);
    const double a = kPi * k3dRandomSigned(w), b = kPi * k3dRandomSigned(w), cz = kPi * k3dRandomSigned(w);
    // p_0 = (0, -1, 0): Rz(c) gives (sin c, -cos c, 0), the standard Rx(-b)
    // then (sin c, -cos c cos b, cos c sin b), and Ry(a) last.
    const double x = std::sin(cz), y = -std::cos(cz) * std::cos(b), z = std::cos(cz) * std::sin(b);
    const K3DVector &p0 = c.GetBolt(0)->points[0];
    EXPECT_NEAR(std::cos(a) * x + std::sin(a) * z, p0.x, 1e-12);
    EXPECT_NEAR(y, p0.y, 1e-12);
    EXPECT_NEAR(-std::sin(a) * x + std::cos(a) * z, p0.z, 1e-12);

    // A curve of fewer than two points spawns nothing and draws nothing.
    TM e;
    e.SetParameterString(TM::paramGenShape, L"curve");
    e.SetParameterInteger(TM::paramGenMinCount, 5);
    SetCurve(e, {K3DFloatVector(1, 1, 1)});
    e.Advance(nullptr, nullptr, 16);
    EXPECT_EQ(0u, e.GetBoltCount());
    uint32_t once = 1;
    // The one step is the spawn draw; the five bolts the minimum asks for add no draws of their
    // own.
    k3dRandomStep(once);
    EXPECT_EQ(once, e.GetRandom());
}

TEST(ThunderMesh, CurveBlockIsTakenOnlyWhole)
{
    TM c;
    SetCurve(c, {K3DFloatVector(0, 0, 0), K3DFloatVector(1, 0, 0)});
    // A null buffer asks for the size needed, here 152 bytes for two nodes. A real buffer gets
    // either the whole block or just its first 16 bytes; a size in between, such as 100, gets
    // nothing.
    std::vector<uint8_t> block(c.GetParameterData(nullptr, 0, TM::paramGenCurve));
    ASSERT_EQ(152u, block.size());
    ASSERT_EQ(152u, c.GetParameterData(block.data(), 152, TM::paramGenCurve));
    EXPECT_EQ(16u, c.GetParameterData(block.data(), 16, TM::paramGenCurve));
    EXPECT_EQ(0u, c.GetParameterData(block.data(), 100, TM::paramGenCurve));
    TM d;
    EXPECT_EQ(0u, d.SetParameterData(TM::paramGenCurve, block.data(), 31));
    EXPECT_EQ(0u, d.SetParameterData(TM::paramGenCurve, block.data(), 151)) << "a node cut short";
    std::vector<uint8_t> bad = block;
    bad[8] = 0;
    EXPECT_EQ(0u, d.SetParameterData(TM::paramGenCurve, bad.data(), 152)) << "a wrong size word";
    // Starts again from the good block, so each refusal below is due to a single damaged byte.
    bad = block;
    bad[0] = 0x01;
    EXPECT_EQ(0u, d.SetParameterData(TM::paramGenCurve, bad.data(), 152)) << "a wrong tag";
    // Checked after all four refusals: none of them may leave part of a curve behind.
    EXPECT_EQ(0u, d.GetCurve().GetCount());
    EXPECT_EQ(152u, d.SetParameterData(TM::paramGenCurve, block.data(), 152));
    EXPECT_EQ(2u, d.GetCurve().GetCount());
    // The same valid block is refused under a parameter index other than the curve's.
    EXPECT_EQ(0u, d.SetParameterData(5, block.data(), 152));
}

TEST(ThunderMesh, TipAndFadeProfiles)
{
    // A straight bolt without zigzag: the built points lie on the line.
    const struct
    {
        const char *name;
        double rTipLength, rFadeout;
        uint32_t nElapsed;
        double rFade;
    } cases[] = {
        {"tips", 1.0, 0.2, 0, 1.0},
        {"half faded", 1.0, 0.2, 400, 0.5},
        {"no tip", 0.0, 0.2, 0, 1.0},
        {"no fade time, before the end", 1.0, 0.0, 500, 1.0},
        {"no fade time, after the end", 1.0, 0.0, 501, 0.0},
    };
    for (const auto &k : cases)
    {
        SCOPED_TRACE(k.name);
        Quiet q;
        TM &c = q.c;
        c.SetParameterReal(TM::paramJointAmp, 0);
        c.SetParameterReal(TM::paramWaveAmp, 0);
        // The line is 4 long, so pieces of 0.25 give 16 segments and the 17 points expected below.
        c.SetParameterReal(TM::paramJointLength, 0.25);
        c.SetParameterReal(TM::paramThicknessRandom, 0);
        c.SetParameterReal(TM::paramThunderThickness, 0.2);
        c.SetParameterReal(TM::paramTipThickness, 0.5);
        c.SetParameterReal(TM::paramTipAlpha, 0.5);
        c.SetParameterReal(TM::paramTipLength, k.rTipLength);
        c.SetParameterReal(TM::paramThunderFadeout, k.rFadeout);
        const K3DVector points[3] = {K3DVector(0, 0, 0), K3DVector(2, 0, 0), K3DVector(4, 0, 0)};
        ASSERT_TRUE(c.AddBolt(points, 3, 500));
        // Built from a local bolt, so the elapsed time can be chosen directly without stepping the
        // controller.
        TM::Bolt bolt = {};
        bolt.points.AddArray(points, 3);
        bolt.elapsed = k.nElapsed;
        c.BuildBolt(bolt);
        const uint32_t n = c.GetThunder().m_arrayPoint.GetLength();
        ASSERT_EQ(17u, n);
        for (uint32_t j = 0; j < n; ++j)
        {
            const double x = c.GetThunder().m_arrayPoint[j].x;
            // 0 at either end, rising to 1 one tip length in. For a tip length of 1 and x = 0.5 it
            // is 0.5: the width is 0.2 * 0.75 = 0.15 and the unfaded alpha 0.75 * 256 = 192.
            // Without a tip length it is 0 throughout, so each point has the end values, width 0.1
            // and alpha 256 before fading.
            const double h = k.rTipLength > 0 ? std::min(std::min(x, 4 - x) / k.rTipLength, 1.0) : 0.0;
            EXPECT_NEAR(0.2 * ((1 - h) * 0.5 + h), c.GetBuiltWidths()[j], 1e-6) << j;
            EXPECT_EQ((uint32_t)std::lround((h * 0.5 + (1 - h)) * k.rFade * 256), c.GetBuiltAlphas()[j]) << j;
        }
        EXPECT_EQ(0.1f, c.GetBuiltWidths()[0]);
        EXPECT_EQ(0.1f, c.GetBuiltWidths()[n - 1]);
    }
}

TEST(ThunderMesh, BandsFaceTheCamera)
{
    K3DScene scene;
    // Turned about two axes and moved off the origin, so bands that merely line up with a world
    // axis can't pass.
    K3DMatrix view(1, 1, 1);
    view.RotateY(std::sin(0.7), std::cos(0.7));
    view.RotateX(std::sin(-0.3), std::cos(-0.3));
    scene.SetCurrentView(K3DVector(1, 2, 3), view);
    const K3DMatrix &inverse = scene.GetViewInverse();
    // The third column of the inverse is the view's depth axis in world space.
    const V3 d{inverse.m02, inverse.m12, inverse.m22};
    for (int shape = 0; shape < TM::shapeCount; ++shape)
    {
        SCOPED_TRACE(shape);
        TM c;
        c.SetParameterString(TM::paramGenShape, TM::s_shapeNames[shape]);
        c.SetParameterInteger(TM::paramGenMinCount, 6);
        SetCurve(c, {K3DFloatVector(0, 0, 0), K3DFloatVector(3, 1, 0), K3DFloatVector(3, 4, 2)});
        c.Advance(nullptr, nullptr, 16);
        Buffers b;
        ASSERT_EQ(0, c.Generate(&scene, nullptr, b.pointers, 1));
        EXPECT_NEAR(d.x, (double)c.GetViewDirection().x, 1e-7);
        ASSERT_EQ(6u, b.buffers[0].m_primitives.size());
        // Every row across the band lies perpendicular to the view, and the
        // normals look back along it.
        for (const Primitive &p : b.buffers[0].m_primitives)
        {
            // A row across the band is seven vertices, so vertex 0 and vertex 6 of a row are its
            // two edges.
            ASSERT_EQ(0u, p.positions.size() % 7);
            for (size_t row = 0; row < p.positions.size(); row += 7)
            {
                // Edge to edge (the longest row vector, so float rounding
                // stays small against it).
                const V3 across = At(p.positions, (uint32_t)row + 6) - At(p.positions, (uint32_t)row);
                // A row of almost no width has no usable direction, and dividing by its length
                // would magnify rounding.
                if (across.Length() > 1e-3)
                {
                    EXPECT_NEAR(0.0, across.Dot(d) / across.Length(), 1e-5);
                }
                for (uint32_t r = 0; r < 7; ++r)
                    EXPECT_NEAR(-1.0, At(p.normals, (uint32_t)row + r).Dot(d), 1e-6);
            }
        }
    }
    // Without a count or a first buffer nothing happens.
    TM c;
    Buffers b;
    // The missing scene is not what makes these calls answer 1: the budget test also passes none
    // and gets 0.
    EXPECT_EQ(1, c.Generate(nullptr, nullptr, b.pointers, 0));
    K3DVertexBufferInterface *none[1] = {nullptr};
    EXPECT_EQ(1, c.Generate(nullptr, nullptr, none, 1));
}

TEST(ThunderMesh, AGenerationWritesWithinItsBudget)
{
    // A bolt of 65,536 points cut into 16 sub-segments each: far above the
    // vertices a generation may write; the small bolts before and after it
    // are written, and the big one still takes its draws.
    Quiet q;
    TM &c = q.c;
    // So short a joint length pushes every piece to the limit of 16 sub-segments. The big bolt's
    // 65,535 pieces then make over a million rows, more than 7 million vertices at seven a row.
    c.SetParameterReal(TM::paramJointLength, 1e-9);
    std::vector<K3DVector> big(TM::maxCurveSamples);
    for (uint32_t i = 0; i < big.size(); ++i)
        big[i] = K3DVector(i, 0, 0);
    const K3DVector small[2] = {K3DVector(0, 0, 0), K3DVector(0, 1, 0)};
    ASSERT_TRUE(c.AddBolt(small, 2, 500));
    ASSERT_TRUE(c.AddBolt(big.data(), (uint32_t)big.size(), 500));
    // The second small bolt shows that the generator skips the one that doesn't fit and goes on,
    // rather than stopping there.
    ASSERT_TRUE(c.AddBolt(small, 2, 500));
    Buffers b;
    ASSERT_EQ(0, c.Generate(nullptr, nullptr, b.pointers, 1));
    ASSERT_EQ(2u, b.buffers[0].m_primitives.size());
    EXPECT_EQ(b.buffers[0].m_primitives[0].positions.size(), b.buffers[0].m_primitives[1].positions.size());
    // The same draws as a run that builds every bolt.
    Quiet r;
    r.c.SetParameterReal(TM::paramJointLength, 1e-9);
    // Neither controller has been advanced, so both words start alike and move only through
    // building. The bolts must be built in list order, the big one included, for the final words
    // to agree.
    for (const TM::Bolt *p : {c.GetBolt(0), c.GetBolt(1), c.GetBolt(2)})
    {
        TM::Bolt copy = {};
        copy.points.AddArray(p->points.GetBuffer(), p->points.GetLength());
        r.c.BuildBolt(copy);
    }
    EXPECT_EQ(r.c.GetRandom(), c.GetRandom());
}
