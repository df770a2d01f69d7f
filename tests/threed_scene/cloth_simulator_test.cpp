// The cloth simulator: levels from anchors, the stretch band, contacts and
// their relaxation, settling, orientations and its parameters.
#include "threed/scene/k3d_cloth_simulator.h"

#include "common/kovara/ksys_xml_document.h"
#include "tests/threed_scene/physics_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace KovaraGL;
using Cloth = K3DClothSimulator;

namespace {

const double kDt = 1.0 / 60;

// Identity frames, no gravity unless given.
Cloth::Environment Still(const K3DFloatVector &g = K3DFloatVector(0, 0, 0))
{
    Cloth::Environment e;
    e.m1 = e.m2 = K3DFloatMatrix(1, 1, 1);
    e.t1 = e.t2 = K3DFloatVector(0, 0, 0);
    e.vGravity = g;
    e.vMediumVelocity = K3DFloatVector(0, 0, 0);
    return e;
}

Cloth::Anchor AnchorAt(uint32_t i, const K3DFloatVector &p)
{
    Cloth::Anchor a;
    a.nIndex = i;
    a.matrix = K3DFloatMatrix(1, 1, 1);
    a.vPosition = p;
    return a;
}

float Distance(const K3DFloatVector &a, const K3DFloatVector &b)
{
    return (float)(a - b).Length();
}

bool IsFinite(const K3DFloatVector &v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// A side x side net in the plane y = 0 with edges 0.1 long along x and z;
// particle j x side + i at (0.1 i, 0, 0.1 j).
void Net(uint32_t side, std::vector<K3DFloatVector> &points, std::vector<uint32_t> &edges)
{
    for (uint32_t j = 0; j < side; ++j)
        for (uint32_t i = 0; i < side; ++i)
        {
            points.push_back(K3DFloatVector((float)i * 0.1f, 0, (float)j * 0.1f));
            const uint32_t k = j * side + i;
            if (i > 0)
                edges.insert(edges.end(), {k - 1, k});
            if (j > 0)
                edges.insert(edges.end(), {k - side, k});
        }
}

} // namespace

TEST(ClothSimulator, WithoutAnchorsEveryParticleMoves)
{
    const K3DFloatVector points[3] = {K3DFloatVector(0, 0, 0), K3DFloatVector(1, 0, 0), K3DFloatVector(2, 0, 0)};
    const uint32_t edges[4] = {0, 1, 1, 2};
    Cloth cloth;
    ASSERT_EQ(cloth.Build(points, 3, edges, 2, nullptr), 0);
    // The first step gives the velocity, the second moves.
    cloth.Step(kDt, Still(K3DFloatVector(0, 9.8f, 0)), nullptr, 0, nullptr);
    cloth.Step(kDt, Still(K3DFloatVector(0, 9.8f, 0)), nullptr, 0, nullptr);
    uint32_t n = 0;
    const Cloth::Particle *p = cloth.GetParticles(n);
    ASSERT_EQ(n, 3u);
    for (uint32_t i = 0; i < n; ++i)
    {
        // Unreached, then marked once as moved.
        EXPECT_EQ(p[i].nLevel, Cloth::levelUnreached + 1) << i;
        EXPECT_GT(p[i].vPosition.y, 0.0f) << i;
    }
}

TEST(ClothSimulator, EdgesAreHeldInsideTheStretchBand)
{
    const struct
    {
        float start; // distance of the free particle from its anchor
        float end;   // distance after one step
        int impulse; // sign of the anchor's impulse along +x, towards the free particle
    } cases[] = {{0.2f, 0.5f, -1}, {0.5f, 0.5f, -1}, {1.0f, 1.0f, 0}, {2.0f, 1.2f, 1}, {1.1f, 1.1f, 1}};
    for (const auto &c : cases)
    {
        const K3DFloatVector points[2] = {K3DFloatVector(0, 0, 0), K3DFloatVector(1, 0, 0)};
        const uint32_t edge[2] = {0, 1};
        Cloth cloth;
        ASSERT_EQ(cloth.Build(points, 2, edge, 1, nullptr), 0);
        uint32_t n = 0;
        Cloth::Particle *p = cloth.GetParticles(n);
        p[1].vPosition = K3DFloatVector(c.start, 0, 0);
        const Cloth::Anchor anchor = AnchorAt(0, K3DFloatVector(0, 0, 0));
        cloth.Step(kDt, Still(), &anchor, 1, nullptr);
        EXPECT_NEAR(Distance(p[1].vPosition, p[0].vPosition), c.end, 1e-6) << c.start;
        EXPECT_EQ(p[0].nLevel, 0u);
        EXPECT_EQ(p[1].nLevel, 3u);
        // A squeezed edge pushes its ends apart, a stretched one draws them
        // together.
        EXPECT_EQ((p[0].vVelocity.x > 0) - (p[0].vVelocity.x < 0), c.impulse) << c.start;
    }
}

TEST(ClothSimulator, AContactKeepsTheTangentialVelocityTimesFriction)
{
    physics_test::Floor floor;
    const K3DFloatVector point(0, -0.0008f, 0);
    Cloth cloth;
    ASSERT_EQ(cloth.Build(&point, 1, nullptr, 0, nullptr), 0);
    uint32_t n = 0;
    Cloth::Particle *p = cloth.GetParticles(n);
    p[0].vVelocity = K3DFloatVector(1, 0.03f, 0.5f);
    cloth.Step(kDt, Still(), nullptr, 0, &floor.world);
    const Cloth::Parameters &k = cloth.GetParameters();
    const float damp = (float)std::pow(k.attenuation, 1.0), fric = (float)std::pow(k.frictional_resistance, 1.0);
    ASSERT_EQ(cloth.GetContacts().GetLength(), 1u);
    EXPECT_EQ(p[0].nCooldown, 4);
    EXPECT_NEAR(p[0].vVelocity.x, damp * fric, 1e-6);
    EXPECT_NEAR(p[0].vVelocity.z, 0.5f * damp * fric, 1e-6);
    EXPECT_EQ(p[0].vVelocity.y, 0.0f);
    EXPECT_NEAR(p[0].vPosition.y, 0.0f, 1e-7);
}

TEST(ClothSimulator, BuildRefusesAnEdgeOutOfRange)
{
    const K3DFloatVector points[5] = {K3DFloatVector(0, 0, 0), K3DFloatVector(1, 0, 0), K3DFloatVector(2, 0, 0),
                                      K3DFloatVector(3, 0, 0), K3DFloatVector(4, 0, 0)};
    const uint32_t edges[4] = {0, 1, 0, 5};
    Cloth cloth;
    EXPECT_EQ(cloth.Build(points, 5, edges, 2, nullptr), 1);
    uint32_t n = 0;
    const Cloth::Particle *p = cloth.GetParticles(n);
    ASSERT_EQ(n, 5u);
    for (uint32_t i = 0; i < n; ++i)
    {
        EXPECT_EQ(p[i].nNeighbours, 0u);
        EXPECT_EQ(p[i].vPosition.x, (float)i);
    }
    cloth.Step(kDt, Still(), nullptr, 0, nullptr);
}

TEST(ClothSimulator, CoincidentParticlesGetNoImpulse)
{
    // Rest length 0: the free particle sits on its anchor inside the band.
    const K3DFloatVector points[2] = {K3DFloatVector(1, 2, 3), K3DFloatVector(1, 2, 3)};
    const uint32_t edge[2] = {0, 1};
    Cloth cloth;
    ASSERT_EQ(cloth.Build(points, 2, edge, 1, nullptr), 0);
    const Cloth::Anchor anchor = AnchorAt(0, K3DFloatVector(1, 2, 3));
    cloth.Step(kDt, Still(), &anchor, 1, nullptr);
    uint32_t n = 0;
    const Cloth::Particle *p = cloth.GetParticles(n);
    for (uint32_t i = 0; i < n; ++i)
    {
        EXPECT_TRUE(IsFinite(p[i].vPosition) && IsFinite(p[i].vVelocity)) << i;
        EXPECT_EQ(p[i].vPosition.y, 2.0f) << i;
    }
}

TEST(ClothSimulator, RelaxationAlongAContactNormalStaysFinite)
{
    // P on a floor facing -y, Q on a wall x = 0 facing +x straight above
    // it: the separation lies along P's normal, so P cannot move in its
    // contact plane.
    physics_test::StaticObject owner;
    K3DCollision world;
    world.SetOwner(&owner);
    physics_test::AddFloor(world, 1);
    const float x = -0.0005f;
    const K3DFloatVector4 wall[4] = {K3DFloatVector4(x, -1, -1, 1), K3DFloatVector4(x, -1, 1, 1),
                                     K3DFloatVector4(x, -0.002, 1, 1), K3DFloatVector4(x, -0.002, -1, 1)};
    const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    world.AddIndexedPrimitiveList(nullptr, 0, primitiveTriangle, 6, 4, wall, nullptr, nullptr, nullptr, indices);
    const K3DFloatVector points[2] = {K3DFloatVector(x, -0.01f, 0), K3DFloatVector(x, -0.0005f, 0)};
    const uint32_t edge[2] = {0, 1};
    Cloth cloth;
    ASSERT_EQ(cloth.Build(points, 2, edge, 1, nullptr), 0);
    Cloth::Parameters k = cloth.GetParameters();
    k.collision_radius = 0.001f;
    cloth.SetParameters(k);
    uint32_t n = 0;
    Cloth::Particle *p = cloth.GetParticles(n);
    p[0].vVelocity = K3DFloatVector(0, -1.2f, 0);
    cloth.Step(kDt, Still(), nullptr, 0, &world);
    ASSERT_EQ(cloth.GetContacts().GetLength(), 2u);
    for (uint32_t i = 0; i < n; ++i)
        EXPECT_TRUE(IsFinite(p[i].vPosition)) << i;
    EXPECT_EQ(p[1].vPosition.x, x);
    EXPECT_EQ(p[1].vPosition.y, 0.0f);
    EXPECT_EQ(p[0].vPosition.x, x);
}

TEST(ClothSimulator, LevelsRunDownALongChain)
{
    const uint32_t n = 200000;
    std::vector<K3DFloatVector> points(n);
    std::vector<uint32_t> edges;
    for (uint32_t i = 0; i < n; ++i)
    {
        points[i] = K3DFloatVector((float)i * 0.01f, 0, 0);
        if (i > 0)
            edges.insert(edges.end(), {i - 1, i});
    }
    Cloth cloth;
    ASSERT_EQ(cloth.Build(points.data(), n, edges.data(), n - 1, nullptr), 0);
    const Cloth::Anchor anchor = AnchorAt(0, K3DFloatVector(0, 0, 0));
    cloth.Step(kDt, Still(), &anchor, 1, nullptr);
    uint32_t count = 0;
    const Cloth::Particle *p = cloth.GetParticles(count);
    for (uint32_t i : {0u, 1u, 2u, 1000u, n - 1})
        EXPECT_EQ(p[i].nLevel, i == 0 ? 0u : 2 * i + 1) << i;
}

TEST(ClothSimulator, HangingNetsSettleWhereTheirLevelsDoNotAmplify)
{
    // Each particle follows its neighbours nearer an anchor as a damped
    // spring that resonates: at the default attenuation a disturbance of
    // the right frequency grows some sevenfold per level, so over the
    // thirteen levels of a 10 x 10 net held by two corners the rounding of
    // the floats is amplified into motion of the far rows that never dies
    // away.  A stronger attenuation or a shallower net comes to rest.
    const struct
    {
        uint32_t side;
        float attenuation;
        bool settles;
    } cases[] = {{5, 0.9f, true}, {10, 0.5f, true}, {10, 0.9f, false}};
    for (const auto &c : cases)
    {
        std::vector<K3DFloatVector> points;
        std::vector<uint32_t> edges;
        Net(c.side, points, edges);
        Cloth cloth;
        Cloth::Parameters k = cloth.GetParameters();
        k.attenuation = c.attenuation;
        cloth.SetParameters(k);
        ASSERT_EQ(cloth.Build(points.data(), c.side * c.side, edges.data(), (uint32_t)edges.size() / 2, nullptr), 0);
        const Cloth::Anchor anchors[2] = {AnchorAt(0, points[0]), AnchorAt(c.side - 1, points[c.side - 1])};
        for (int s = 0; s < 600; ++s)
            cloth.Step(kDt, Still(K3DFloatVector(0, 9.8f, 0)), anchors, 2, nullptr);
        uint32_t n = 0;
        const Cloth::Particle *p = cloth.GetParticles(n);
        float fastest = 0, shortest = 1, longest = 0;
        for (uint32_t i = 0; i < n; ++i)
        {
            ASSERT_TRUE(IsFinite(p[i].vPosition) && IsFinite(p[i].vVelocity)) << c.side << " " << i;
            fastest = std::max(fastest, (float)p[i].vVelocity.Length());
            for (uint32_t e = 0; e < p[i].nNeighbours; ++e)
            {
                const float d = Distance(p[i].vPosition, p[p[i].pNeighbours[e]].vPosition) / 0.1f;
                shortest = std::min(shortest, d);
                longest = std::max(longest, d);
            }
        }
        if (c.settles)
        {
            EXPECT_LT(fastest, 1e-3f) << c.side << " " << c.attenuation;
            EXPECT_GE(shortest, 0.5f - 1e-5f) << c.side;
            EXPECT_LE(longest, 1.2f + 1e-5f) << c.side;
            // It sags under gravity, most in the row farthest from the
            // anchors.
            EXPECT_GT(p[n - c.side / 2].vPosition.y, p[c.side / 2].vPosition.y) << c.side;
            EXPECT_GT(p[c.side / 2].vPosition.y, 0.0f) << c.side;
        }
        else
        {
            // Each particle is held against the neighbours nearer an
            // anchor one after another, so an edge of the moving net may
            // leave the band by a little; none runs away.
            EXPECT_GT(fastest, 1e-3f);
            EXPECT_GT(shortest, 0.25f);
            EXPECT_LT(longest, 2.0f);
        }
    }
}

TEST(ClothSimulator, EstimateOfAnUndisturbedNetIsTheParticlesOrientation)
{
    std::vector<K3DFloatVector> points;
    std::vector<uint32_t> edges;
    Net(4, points, edges);
    Cloth flat;
    ASSERT_EQ(flat.Build(points.data(), 16, edges.data(), (uint32_t)edges.size() / 2, nullptr), 0);
    uint32_t n = 0;
    const Cloth::Particle *q = flat.GetParticles(n);
    // At rest in its first shape every neighbour lies where the rest
    // vector points: the estimate is the particle's own orientation.
    const K3DFloatQuaternion e = flat.EstimateOrientation(q[5]);
    EXPECT_NEAR(e.w, 1, 1e-6);
    EXPECT_NEAR(std::fabs(e.x) + std::fabs(e.y) + std::fabs(e.z), 0, 1e-6);
}

TEST(ClothSimulator, AShortHangingChainSettles)
{
    const K3DFloatVector points[3] = {K3DFloatVector(0, 0, 0), K3DFloatVector(0.1f, 0, 0), K3DFloatVector(0.2f, 0, 0)};
    const uint32_t edges[4] = {0, 1, 1, 2};
    Cloth cloth;
    ASSERT_EQ(cloth.Build(points, 3, edges, 2, nullptr), 0);
    const Cloth::Anchor anchor = AnchorAt(0, points[0]);
    for (int s = 0; s < 600; ++s)
        cloth.Step(kDt, Still(K3DFloatVector(0, 9.8f, 0)), &anchor, 1, nullptr);
    uint32_t n = 0;
    const Cloth::Particle *p = cloth.GetParticles(n);
    for (uint32_t i = 0; i < n; ++i)
        EXPECT_LT(p[i].vVelocity.Length(), 1e-3) << i;
    // It sags under gravity but keeps its edges inside the band.
    EXPECT_GT(p[2].vPosition.y, 0.0f);
    EXPECT_LE(Distance(p[2].vPosition, p[1].vPosition), 0.1f * 1.2f + 1e-6f);
}

TEST(ClothSimulator, QuaternionFromRotationInvertsTheRotationMatrix)
{
    // Within 1e-6 of a half turn about each axis too.
    const std::vector<K3DFloatQuaternion> cases = physics_test::RotationCases(5, {0.0, 1e-7, -1e-7, 1e-6, -1e-6});
    for (const K3DFloatQuaternion &q : cases)
    {
        K3DFloatMatrix m(1, 1, 1);
        q.ToMatrix(m);
        const K3DFloatQuaternion r = Cloth::QuaternionFromRotation(m);
        const float s = r.InnerProduct(q) < 0 ? -1.0f : 1.0f;
        ASSERT_NEAR(r.w * s, q.w, 2e-3) << q.w << " " << q.x << " " << q.y << " " << q.z;
        ASSERT_NEAR(r.x * s, q.x, 2e-3);
        ASSERT_NEAR(r.y * s, q.y, 2e-3);
        ASSERT_NEAR(r.z * s, q.z, 2e-3);
    }
}

TEST(ClothSimulator, ParametersRoundTripAndRefuseUnusableValues)
{
    Cloth cloth;
    Cloth::Parameters set;
    set.attenuation = 0.8125f;
    set.shrinkable = 0.2f;
    set.min_stretch = 0.25f;
    set.max_stretch = 1.75f;
    set.frame_per_sec = 30;
    set.collision_radius = 0.0123f;
    cloth.SetParameters(set);
    KSystem::KXMLDocument element;
    element.SetTag(L"cloth");
    cloth.WriteParameters(&element);
    Cloth read;
    read.ReadParameters(&element);
    const Cloth::Parameters &r = read.GetParameters();
    EXPECT_EQ(r.attenuation, set.attenuation);
    EXPECT_EQ(r.shrinkable, set.shrinkable);
    EXPECT_EQ(r.min_stretch, set.min_stretch);
    EXPECT_EQ(r.max_stretch, set.max_stretch);
    EXPECT_EQ(r.frame_per_sec, set.frame_per_sec);
    EXPECT_EQ(r.collision_radius, set.collision_radius);

    const struct
    {
        const wchar_t *name;
        const wchar_t *text;
    } refused[] = {{L"frame_per_sec", L"0"},     {L"frame_per_sec", L"-5"},  {L"attenuation", L"1e999"},
                   {L"hardness", L"nan"},        {L"min_stretch", L"3"},     {L"max_stretch", L"0.1"},
                   {L"effect", L"not a number"}, {L"frame_per_sec", L"1e40"}};
    for (const auto &c : refused)
    {
        KSystem::KXMLDocument bad;
        bad.SetTag(L"cloth");
        bad.SetAttribute(c.name, c.text);
        Cloth target;
        target.SetParameters(set);
        target.ReadParameters(&bad);
        const Cloth::Parameters &t = target.GetParameters();
        EXPECT_EQ(t.frame_per_sec, set.frame_per_sec) << c.text;
        EXPECT_EQ(t.attenuation, set.attenuation) << c.text;
        EXPECT_EQ(t.min_stretch, set.min_stretch) << c.text;
        EXPECT_EQ(t.max_stretch, set.max_stretch) << c.text;
        EXPECT_EQ(t.hardness, set.hardness) << c.text;
        EXPECT_EQ(t.effect, set.effect) << c.text;
    }
}
