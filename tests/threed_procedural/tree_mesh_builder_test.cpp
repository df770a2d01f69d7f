// The tree generator and its leaves: the preconditions, the seed, the
// trunk's tube segments and their joins, branch counts, the leaf templates
// and the top or side choice, the budgets, refused reservations and the
// explicit growth stack on a small thread stack.
#include <gtest/gtest.h>

#include "support/generator_fixtures.h"
#include "threed/geometry/k3d_geometry_limits.h"
#include "threed/geometry/k3d_random_step.h"
#include "threed/procedural/k3d_tree_mesh_builder_controller.h"
#include "base/nsl_win32.h"

#include <cmath>
#include <limits>
#include <vector>

using namespace KovaraGL;
using namespace generator_test;
typedef K3DTreeMeshBuilderController TB;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Counts what is written without keeping it: one set of arrays reused, the
// vertex total and the primitives per vertex count.
class CountingBuffer : public threed_test::RecordingVertexBuffer
{
public:
    int32_t AllocatePrimitiveBuffer(PrimitiveBuffer &a, int32_t, uint32_t nIndices, uint32_t nVertices) override
    {
        EXPECT_FALSE(m_bOpenHere);
        EXPECT_LE(nVertices, k3dMaxPrimitiveVertices);
        m_positions.resize(std::max<size_t>(m_positions.size(), nVertices));
        m_normals.resize(m_positions.size());
        m_uvs.resize(m_positions.size());
        m_colours.resize(m_positions.size());
        m_indices.resize(std::max<size_t>(m_indices.size(), nIndices));
        a = PrimitiveBuffer{m_positions.data(), m_normals.data(), m_uvs.data(), m_colours.data(), m_indices.data()};
        m_bOpenHere = true;
        return 0;
    }
    int32_t AddPrimitiveBuffer(K3DMaterial *, uint32_t, int32_t, PrimitiveBuffer &, uint32_t,
                               uint32_t nVertices) override
    {
        EXPECT_TRUE(m_bOpenHere);
        m_bOpenHere = false;
        m_nVertices += nVertices;
        ++m_nPrimitives;
        m_last = m_positions[0];
        return 0;
    }
    int32_t FreePrimitiveBuffer(PrimitiveBuffer &) override
    {
        m_bOpenHere = false;
        ++m_nFreed;
        return 0;
    }
    bool m_bOpenHere = false;
    uint64_t m_nVertices = 0;
    uint32_t m_nPrimitives = 0, m_nFreed = 0;
    K3DFloatVector4 m_last;
    std::vector<K3DFloatVector4> m_positions, m_normals;
    std::vector<K2DFloatVector> m_uvs;
    std::vector<Color3D> m_colours;
    std::vector<uint32_t> m_indices;
};

const std::vector<Primitive> &Tubes(const Buffers &b)
{
    return b.buffers[0].m_primitives;
}

const std::vector<Primitive> &Leaves(const Buffers &b)
{
    return b.buffers[1].m_primitives;
}

void ExpectSamePrimitives(const std::vector<Primitive> &a, const std::vector<Primitive> &b)
{
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
    {
        ASSERT_EQ(a[i].positions.size(), b[i].positions.size()) << i;
        for (size_t v = 0; v < a[i].positions.size(); ++v)
        {
            EXPECT_EQ(a[i].positions[v].x, b[i].positions[v].x) << i << " " << v;
            EXPECT_EQ(a[i].positions[v].y, b[i].positions[v].y) << i << " " << v;
            EXPECT_EQ(a[i].positions[v].z, b[i].positions[v].z) << i << " " << v;
        }
        EXPECT_EQ(a[i].indices, b[i].indices) << i;
    }
}

// A stem that never branches (and with its radius not a number, never
// thins out).
void StemOnly(TB &t)
{
    t.SetParameterInteger(TB::paramRootTrunkLength, std::numeric_limits<int32_t>::max());
}

} // namespace

TEST(TreeMesh, PreconditionsAndTheSeed)
{
    const struct
    {
        int nIndex;
        double r;
        int32_t n;
    } refusals[] = {
        {TB::paramTrunkDivCount, 0, 1},   {TB::paramSegLength, 0.0, 0},
        {TB::paramLeafThickness, 0.0, 0}, {TB::paramTrunkShrink, 1.0, 0},
        {TB::paramBranchShrink, -1.0, 0}, {TB::paramBranchCount, 0, -1},
        {TB::paramBranchRandom, 0, -1},   {TB::paramSegLength, std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto &k : refusals)
    {
        SCOPED_TRACE(k.nIndex);
        TB t;
        if (t.GetParameterType(k.nIndex) == K3DSceneComposer::typeInteger)
            t.SetParameterInteger(k.nIndex, k.n);
        else
            t.SetParameterReal(k.nIndex, k.r);
        Buffers b;
        EXPECT_EQ(1, t.Generate(nullptr, nullptr, b.pointers, 2));
        EXPECT_EQ(0, b.Reservations(0) + b.Reservations(1));
    }
    TB t;
    Buffers b;
    EXPECT_EQ(1, t.Generate(nullptr, nullptr, b.pointers, 1)) << "two buffers are needed";
    K3DVertexBufferInterface *one[2] = {b.pointers[0], nullptr};
    EXPECT_EQ(1, t.Generate(nullptr, nullptr, one, 2));

    for (int32_t seed : {0, 1, 12345, -7})
    {
        const uint32_t S = (uint32_t)seed * 15813251u - 1550539417u;
        EXPECT_EQ(S ^ (uint32_t)seed, TB::StartState(seed)) << seed;
    }
    for (uint64_t n : {0ull, 1ull, 2ull, 5ull, 1000ull, 123457ull})
    {
        uint32_t w = 99;
        for (uint64_t i = 0; i < n; ++i)
            k3dRandomStep(w);
        EXPECT_EQ(w, TB::SkipDraws(99, n)) << n;
    }
}

TEST(TreeMesh, SameSeedSameTree)
{
    auto grow = [](int32_t seed, Buffers &b) {
        TB t;
        t.SetParameterInteger(TB::paramRandomSeed, seed);
        t.SetParameterReal(TB::paramLeafThickness, 0.05);
        t.SetParameterString(TB::paramLeafShape, L"both_pyramid");
        EXPECT_EQ(0, t.Generate(nullptr, nullptr, b.pointers, 2));
    };
    Buffers a, b, c;
    grow(5, a);
    grow(5, b);
    grow(6, c);
    ASSERT_GT(Tubes(a).size(), 3u);
    ASSERT_GT(Leaves(a).size(), 3u);
    ExpectSamePrimitives(Tubes(a), Tubes(b));
    ExpectSamePrimitives(Leaves(a), Leaves(b));
    bool bDiffers = Tubes(a).size() != Tubes(c).size();
    for (size_t i = 0; !bDiffers && i < Tubes(a).size(); ++i)
        bDiffers = Tubes(a)[i].positions[1].x != Tubes(c)[i].positions[1].x;
    EXPECT_TRUE(bDiffers);
    // A generation starts again from the seed.
    TB t;
    Buffers d, e;
    t.Generate(nullptr, nullptr, d.pointers, 2);
    t.Generate(nullptr, nullptr, e.pointers, 2);
    ExpectSamePrimitives(Tubes(d), Tubes(e));
}

TEST(TreeMesh, TubeSegmentsJoinRingToRing)
{
    // A bending stem: each segment's rings sit at r and r_t around its axis,
    // and each top ring is the next bottom ring, vertex for vertex.
    TB t;
    StemOnly(t);
    t.SetParameterReal(TB::paramTrunkShrink, 0.8);
    t.SetParameterReal(TB::paramTrunkAngle, 25);
    t.SetParameterInteger(TB::paramTrunkDivCount, 7);
    Buffers b;
    ASSERT_EQ(0, t.Generate(nullptr, nullptr, b.pointers, 2));
    const std::vector<Primitive> &tubes = Tubes(b);
    // 0.2 * 0.8^k > 0.02 for k = 0 ... 10.
    ASSERT_EQ(11u, tubes.size());
    double r = 0.2;
    for (size_t s = 0; s < tubes.size(); ++s)
    {
        const Primitive &p = tubes[s];
        ASSERT_EQ(16u, p.positions.size());
        ASSERT_EQ(42u, p.indices.size());
        EXPECT_EQ(4, p.typePrimitive);
        for (int ring = 0; ring < 2; ++ring)
        {
            V3 centre{0, 0, 0};
            for (uint32_t j = 0; j < 7; ++j)
                centre = centre + At(p.positions, 2 * j + ring) * (1.0 / 7);
            const double want = ring == 0 ? r : r * 0.8;
            for (uint32_t j = 0; j <= 7; ++j)
                EXPECT_NEAR(want, (At(p.positions, 2 * j + ring) - centre).Length(), 1e-5) << s;
        }
        EXPECT_EQ(p.positions[0].x, p.positions[14].x) << "the seam repeats the first column";
        if (s + 1 < tubes.size())
            for (uint32_t j = 0; j <= 7; ++j)
            {
                EXPECT_EQ(p.positions[2 * j + 1].x, tubes[s + 1].positions[2 * j].x);
                EXPECT_EQ(p.positions[2 * j + 1].y, tubes[s + 1].positions[2 * j].y);
                EXPECT_EQ(p.positions[2 * j + 1].z, tubes[s + 1].positions[2 * j].z);
            }
        r *= 0.8;
    }
    // The trunk grows along -Y from the origin; texture v by trunk_v_scale.
    EXPECT_NEAR(-1.5, (At(tubes[0].positions, 1) + At(tubes[0].positions, 9)).y / 2, 1e-6);
    EXPECT_NEAR(4.5f, tubes[0].uvs[1].y, 1e-6);
    EXPECT_EQ(0.0f, tubes[0].uvs[0].y);
    // A straight stem with trunk_angle 0 stays on the axis.
    TB straight;
    StemOnly(straight);
    straight.SetParameterReal(TB::paramTrunkAngle, 0);
    Buffers c;
    straight.Generate(nullptr, nullptr, c.pointers, 2);
    for (const Primitive &p : Tubes(c))
    {
        V3 centre{0, 0, 0};
        for (uint32_t j = 0; j < 12; ++j)
            centre = centre + At(p.positions, 2 * j + 1) * (1.0 / 12);
        EXPECT_NEAR(0.0, centre.x, 1e-6);
        EXPECT_NEAR(0.0, centre.z, 1e-6);
    }
}

TEST(TreeMesh, BranchCounts)
{
    // The stem ends after its first segment and every branch is too thin,
    // so buffer 1 holds the stem end's tip leaves and one leaf per branch;
    // no top leaves.  The draws before the branch count: two for the stem,
    // four per tip leaf.
    for (int32_t seed : {1, 2, 3, 4, 5, 6, 7, 8})
        for (int32_t nRandom : {0, 2, 30000000})
        {
            SCOPED_TRACE(seed * 100 + nRandom);
            TB t;
            t.SetParameterInteger(TB::paramRandomSeed, seed);
            t.SetParameterInteger(TB::paramRootTrunkLength, 1);
            t.SetParameterReal(TB::paramTrunkShrink, 0.01);
            t.SetParameterReal(TB::paramBranchShrink, 0.01);
            t.SetParameterReal(TB::paramTopLeafAngle, 0);
            t.SetParameterInteger(TB::paramBranchCount, 3);
            t.SetParameterInteger(TB::paramBranchRandom, nRandom);
            Buffers b;
            ASSERT_EQ(0, t.Generate(nullptr, nullptr, b.pointers, 2));
            uint32_t w = TB::SkipDraws(TB::StartState(seed), 2 + 4 * 4);
            const uint32_t s = k3dRandomStep(w);
            uint32_t m;
            if (nRandom == 0)
                m = 3u + s <= 9 ? 3u + s : ((int32_t)(3u + s) < 0 ? 0u : 10u);
            else
                m = 3u + (nRandom >= (1 << 24) ? s : s >> 8) % (uint32_t)nRandom;
            if (m > 10)
                m = 10;
            EXPECT_EQ(1u, Tubes(b).size());
            EXPECT_EQ(4u + m, Leaves(b).size());
        }
}

TEST(TreeMesh, BranchesFanAroundAStraightStem)
{
    // trunk_angle 0: the stem stays straight and the m branches of the root
    // segment sit at the stem's azimuth a (plus a quarter turn, where the
    // frame's Y column points) and multiples of 360 / (m + 1) degrees, each
    // within a quarter of that spacing.  The stem ends after the root
    // segment, so the branches' first tubes are those based at its top.
    for (int32_t seed : {1, 2, 3, 4, 5, 6})
    {
        SCOPED_TRACE(seed);
        TB t;
        t.SetParameterInteger(TB::paramRandomSeed, seed);
        t.SetParameterReal(TB::paramTrunkAngle, 0);
        t.SetParameterInteger(TB::paramRootTrunkLength, 1);
        t.SetParameterReal(TB::paramTrunkShrink, 0.01);
        t.SetParameterReal(TB::paramBranchShrink, 0.9);
        t.SetParameterInteger(TB::paramBranchCount, 4);
        Buffers b;
        ASSERT_EQ(0, t.Generate(nullptr, nullptr, b.pointers, 2));
        uint32_t w = TB::StartState(seed);
        const double a = kPi * k3dRandomSigned(w) * 180.0 / kPi;
        std::vector<double> azimuths;
        for (const Primitive &p : Tubes(b))
        {
            V3 bottom{0, 0, 0}, top{0, 0, 0};
            for (uint32_t j = 0; j < 12; ++j)
            {
                bottom = bottom + At(p.positions, 2 * j) * (1.0 / 12);
                top = top + At(p.positions, 2 * j + 1) * (1.0 / 12);
            }
            if ((bottom - V3{0, -1.5, 0}).Length() > 1e-5)
                continue;
            const V3 d = top - bottom;
            azimuths.push_back(std::atan2(d.z, d.x) * 180.0 / kPi);
        }
        const size_t m = azimuths.size();
        ASSERT_GE(m, 4u);
        ASSERT_LE(m, 5u);
        const double spacing = 360.0 / (m + 1);
        for (size_t i = 0; i < m; ++i)
        {
            double off = azimuths[i] - (a + 90.0 + i * spacing);
            off -= 360.0 * std::round(off / 360.0);
            EXPECT_LE(std::fabs(off), spacing / 4 + 1e-6) << i;
        }
    }
}

TEST(TreeMesh, LeafTemplates)
{
    // A trunk thinner than a leaf: only leaves at the origin, top leaves as
    // the root points up.
    const struct
    {
        const wchar_t *pwszShape;
        size_t nVertices, nIndices;
    } shapes[] = {{L"plane", 4, 6}, {L"pyramid", 5, 12}, {L"both_pyramid", 10, 24}};
    for (const auto &k : shapes)
    {
        SCOPED_TRACE(std::string(k.pwszShape, k.pwszShape + wcslen(k.pwszShape)));
        TB t;
        t.SetParameterReal(TB::paramRootThickness, 0.01);
        t.SetParameterString(TB::paramTopLeafShape, k.pwszShape);
        t.SetParameterInteger(TB::paramTopLeafCount, 3);
        t.SetParameterReal(TB::paramLeafSizeRandom, 0);
        t.SetParameterVector(TB::paramLeafBaseColor, K3DVector(10, 200, 64));
        Buffers b;
        ASSERT_EQ(0, t.Generate(nullptr, nullptr, b.pointers, 2));
        EXPECT_EQ(0u, Tubes(b).size());
        ASSERT_EQ(3u, Leaves(b).size());
        for (const Primitive &p : Leaves(b))
        {
            ASSERT_EQ(k.nVertices, p.positions.size());
            ASSERT_EQ(k.nIndices, p.indices.size());
            EXPECT_EQ(0xFF0AC840u, p.colours[0].rgbMul);
            EXPECT_EQ(0xFFFFFFFFu, p.colours[2].rgbMul);
            EXPECT_EQ(0u, p.colours[0].rgbAdd);
            // The leaf's base edge is at the origin, its front normal from
            // the winding of its first triangle.
            const V3 base = (At(p.positions, 0) + At(p.positions, 1)) * 0.5;
            EXPECT_NEAR(0.0, base.Length(), 1e-6);
            const V3 front = (At(p.positions, 1) - At(p.positions, 0)).Cross(At(p.positions, 2) - At(p.positions, 0));
            const V3 unit = front * (1.0 / front.Length());
            if (k.nVertices == 4)
                for (uint32_t v = 0; v < 4; ++v)
                    EXPECT_NEAR(1.0, At(p.normals, v).Dot(unit), 1e-6) << "plane normals face the front";
            else
            {
                // The apex bulges out of the front (the template's -Y); the
                // back apex of both_pyramid out of the back.
                EXPECT_EQ(0xFF85E4A0u, p.colours[4].rgbMul);
                EXPECT_GT((At(p.positions, 4) - At(p.positions, 0)).Dot(unit), 1e-3);
                if (k.nVertices == 10)
                {
                    EXPECT_LT((At(p.positions, 9) - At(p.positions, 0)).Dot(unit), -1e-3);
                }
                EXPECT_GT(At(p.normals, 4).Dot(unit), 0.99);
            }
        }
    }
    // top_leaf_angle 0: no leaf is a top leaf; the tip leaves are side
    // leaves, pointing along the branch with no droop or spread.
    TB t;
    t.SetParameterReal(TB::paramRootThickness, 0.01);
    t.SetParameterReal(TB::paramTopLeafAngle, 0);
    t.SetParameterReal(TB::paramLeafAngleRandom, 0);
    t.SetParameterReal(TB::paramLeafFaceAngle, 0);
    t.SetParameterInteger(TB::paramTipLeafCount, 5);
    Buffers b;
    ASSERT_EQ(0, t.Generate(nullptr, nullptr, b.pointers, 2));
    ASSERT_EQ(5u, Leaves(b).size());
    for (const Primitive &p : Leaves(b))
    {
        const V3 along = At(p.positions, 2) - At(p.positions, 0);
        EXPECT_NEAR(-1.0, along.y / along.Length(), 1e-6);
    }
    // tip_leaf_count 0 still makes one leaf.
    t.SetParameterInteger(TB::paramTipLeafCount, 0);
    Buffers c;
    t.Generate(nullptr, nullptr, c.pointers, 2);
    EXPECT_EQ(1u, Leaves(c).size());
}

TEST(TreeMesh, NoBranchMeshKeepsTheLeaves)
{
    TB with, without;
    without.SetParameterBool(TB::paramNoBranchMesh, true);
    Buffers a, b;
    ASSERT_EQ(0, with.Generate(nullptr, nullptr, a.pointers, 2));
    ASSERT_EQ(0, without.Generate(nullptr, nullptr, b.pointers, 2));
    EXPECT_EQ(0u, Tubes(b).size());
    EXPECT_EQ((int)Tubes(a).size(), b.Reservations(0)) << "reserved and released unrecorded";
    ExpectSamePrimitives(Leaves(a), Leaves(b));
}

TEST(TreeMesh, RefusedOrOversizedSegmentsKeepTheRestOfTheTree)
{
    TB t;
    Buffers a;
    ASSERT_EQ(0, t.Generate(nullptr, nullptr, a.pointers, 2));
    ASSERT_GT(Tubes(a).size(), 4u);
    // The third segment and the second leaf are refused by their buffers.
    Buffers b;
    b.buffers[0].m_iRefuse = 2;
    b.buffers[1].m_iRefuse = 1;
    ASSERT_EQ(0, t.Generate(nullptr, nullptr, b.pointers, 2));
    std::vector<Primitive> tubes = Tubes(a), leaves = Leaves(a);
    tubes.erase(tubes.begin() + 2);
    leaves.erase(leaves.begin() + 1);
    ExpectSamePrimitives(tubes, Tubes(b));
    ExpectSamePrimitives(leaves, Leaves(b));
    // Divisions past the primitive caps: no tube is reserved, the leaves
    // are those of any other division count.
    t.SetParameterInteger(TB::paramTrunkDivCount, std::numeric_limits<int32_t>::max());
    Buffers c;
    ASSERT_EQ(0, t.Generate(nullptr, nullptr, c.pointers, 2));
    EXPECT_EQ(0, c.Reservations(0));
    ExpectSamePrimitives(Leaves(a), Leaves(c));
}

TEST(TreeMesh, BudgetOfAGeneration)
{
    // 100,000 divisions: 200,002 vertices a segment, so 20 segments fit the
    // budget of 2^22 and the 21st does not.  The stem does not thin out (its
    // radius is not a number), so it runs to the segment budget.
    TB t;
    StemOnly(t);
    t.SetParameterReal(TB::paramRootThickness, std::numeric_limits<double>::quiet_NaN());
    t.SetParameterInteger(TB::paramTrunkDivCount, 100000);
    // Straight up to the end: the last call makes the top leaves.
    t.SetParameterReal(TB::paramTrunkAngle, 0);
    CountingBuffer tubes, leaves;
    K3DVertexBufferInterface *pointers[2] = {&tubes, &leaves};
    ASSERT_EQ(0, t.Generate(nullptr, nullptr, pointers, 2));
    EXPECT_EQ(20u, tubes.m_nPrimitives);
    EXPECT_EQ(20u * 200002u, tubes.m_nVertices);
    EXPECT_EQ(99999u, t.GetSegmentCount() - 1) << "the budget's call makes the leaves";
    EXPECT_EQ(2u, leaves.m_nPrimitives);
    // The same leaves as without the tubes.
    t.SetParameterBool(TB::paramNoBranchMesh, true);
    CountingBuffer tubes2, leaves2;
    K3DVertexBufferInterface *pointers2[2] = {&tubes2, &leaves2};
    ASSERT_EQ(0, t.Generate(nullptr, nullptr, pointers2, 2));
    EXPECT_EQ(2u, leaves2.m_nPrimitives);
    EXPECT_EQ(leaves.m_last.x, leaves2.m_last.x);
    EXPECT_EQ(leaves.m_last.y, leaves2.m_last.y);

    // Leaves past the budget: 2^31 - 1 tip leaves a branch end; the leaves
    // that fit are written and the rest of the draws are skipped at once.
    TB many;
    many.SetParameterReal(TB::paramRootThickness, 0.01);
    many.SetParameterReal(TB::paramTopLeafAngle, 0);
    many.SetParameterInteger(TB::paramTipLeafCount, std::numeric_limits<int32_t>::max());
    CountingBuffer none, lots;
    K3DVertexBufferInterface *pointers3[2] = {&none, &lots};
    ASSERT_EQ(0, many.Generate(nullptr, nullptr, pointers3, 2));
    EXPECT_EQ(k3dMaxPrimitiveVertices / 4, lots.m_nPrimitives);
    EXPECT_EQ(TB::SkipDraws(TB::StartState(1), 4ull * std::numeric_limits<int32_t>::max()), many.GetRandom());
}

namespace {

DWORD WINAPI GrowOnSmallStack(LPVOID pArgument)
{
    try
    {
        auto *pTree = static_cast<TB *>(pArgument);
        CountingBuffer tubes, leaves;
        K3DVertexBufferInterface *pointers[2] = {&tubes, &leaves};
        pTree->Generate(nullptr, nullptr, pointers, 2);
        return tubes.m_nPrimitives;
    }
    catch (...)
    {
        return 0;
    }
}

} // namespace

TEST(TreeMesh, A99999SegmentStemOnASmallThreadStack)
{
    TB t;
    StemOnly(t);
    t.SetParameterReal(TB::paramRootThickness, std::numeric_limits<double>::quiet_NaN());
    t.SetParameterInteger(TB::paramTrunkDivCount, 2);
    HANDLE hThread =
        CreateThread(nullptr, 256 * 1024, &GrowOnSmallStack, &t, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    ASSERT_NE(nullptr, hThread);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hThread, 120000));
    DWORD nSegments = 0;
    GetExitCodeThread(hThread, &nSegments);
    CloseHandle(hThread);
    EXPECT_EQ(99999u, nSegments);
}
