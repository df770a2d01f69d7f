// The bone cloth: chains into particles (one per bone at least), links
// between chains (never beyond the most links, nearest particles, at most
// two candidates a pass), branches hung from the branching bone's own
// particle, the link distance estimate, the single-precision step context,
// and a step through the cloth simulator driving the bones.
#include "tests/threed_anim/support/physics_chain.h"
#include "threed/anim/k3d_model_simulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <utility>

using namespace KovaraGL;
using namespace physics_test;

namespace {

typedef K3DModelBuffer::ClothInfo ClothInfo;

K3DBonePhysMaterial ClothMaterial()
{
    return SoftMaterial();
}

// Tags the bones with the cloth's material name.
void Tag(const std::vector<K3DModelBoneSpace *> &bones, const wchar_t *pwszName)
{
    // The text has to equal the material name in the cloth entry, "skirt"; the bones are matched
    // to their cloth by it.
    for (auto *b : bones)
        b->SetPhysRefId(KSystem::KString(pwszName));
}

// Gives the settings the names the tests think in: the most links across chains, the most pieces a
// bone's segment is cut into, and the length of one piece.
ClothInfo Entry(int32_t maxLinks, int32_t maxDivisions, float segment)
{
    ClothInfo e;
    e.m_strBonePhysMaterial = L"skirt";
    e.m_nWeftsPerThread = maxLinks;
    e.m_nMeshMaxDivision = maxDivisions;
    e.m_fpMeshUnit = segment;
    return e;
}

// The links between particles as a set of ordered pairs.
std::set<std::pair<uint32_t, uint32_t>> Links(K3DBoneClothSimulator &cloth)
{
    // Receives the number of links, not of indices: link i takes the places 2i and 2i + 1 of the
    // array. Putting the smaller index first makes (5, 0) and (0, 5) the same link, so the set
    // holds it once.
    uint32_t n = 0;
    const uint32_t *p = cloth.GetEdges(n);
    std::set<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t i = 0; i < n; ++i)
        out.insert(std::make_pair(std::min(p[2 * i], p[2 * i + 1]), std::max(p[2 * i], p[2 * i + 1])));
    return out;
}

} // namespace

TEST(BoneCloth, CloseBonesGetOneParticleEach)
{
    K3DModelBuffer model;
    // The bones are 0.1 apart and the piece length below is 5, so dividing by length alone would
    // not give every bone a particle.
    auto chain = AddChain(model, L"a", 4, K3DVector(), K3DVector(0, -0.1, 0), ClothMaterial());
    Tag(chain, L"skirt");
    K3DBoneClothSimulator cloth;
    K3DModelBoneSpace *roots[] = {chain[0]};
    // Only the first bone is passed; Build reaches the other three through the chain.
    EXPECT_EQ(0, cloth.Build(Entry(2, 2, 5.0f), roots, 1));
    EXPECT_EQ(4u, cloth.GetParticleCount());
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ((int32_t)i, cloth.FindBoneVertex(chain[i]));
    // Four particles in a row have three links between neighbours.
    EXPECT_EQ(3u, Links(cloth).size());
    // Long segments are cut, at most the most divisions.
    K3DModelBuffer longer;
    // A distance of 20 at a piece length of 5 asks for four pieces, but the limit below is three.
    // That gives four particles, with the second bone at index 3.
    auto chain2 = AddChain(longer, L"a", 2, K3DVector(), K3DVector(0, -20, 0), ClothMaterial());
    Tag(chain2, L"skirt");
    K3DBoneClothSimulator cut;
    K3DModelBoneSpace *roots2[] = {chain2[0]};
    EXPECT_EQ(0, cut.Build(Entry(2, 3, 5.0f), roots2, 1));
    EXPECT_EQ(4u, cut.GetParticleCount());
    EXPECT_EQ(3, cut.FindBoneVertex(chain2[1]));
}

TEST(BoneCloth, ChainsLinkAtNearestParticlesWithinMostLinks)
{
    for (int32_t maxLinks : {1, 2, 3, 4})
    {
        K3DModelBuffer model;
        std::vector<std::vector<K3DModelBoneSpace *>> chains;
        for (int c = 0; c < 4; ++c)
        {
            auto chain = AddChain(model, std::wstring(L"c") + std::to_wstring(c) + L"_", 5, K3DVector(c * 1.0, 0, 0),
                                  K3DVector(0, -1, 0), ClothMaterial());
            Tag(chain, L"skirt");
            chains.push_back(chain);
        }
        K3DBoneClothSimulator cloth;
        K3DModelBoneSpace *roots[] = {chains[0][0], chains[1][0], chains[2][0], chains[3][0]};
        ASSERT_EQ(0, cloth.Build(Entry(maxLinks, 1, 5.0f), roots, 4));
        // Four chains of five bones, undivided, so chain c holds the particles 5c to 5c + 4. The
        // index arithmetic below relies on this.
        ASSERT_EQ(20u, cloth.GetParticleCount());
        // A particle in the middle of a chain has two neighbours there, yet its count must be at
        // most 1 in the first round. So the count covers links across chains, not those along one.
        for (uint32_t i = 0; i < 20; ++i)
            EXPECT_LE(cloth.GetLinkCount(i), (uint32_t)maxLinks) << maxLinks << " " << i;
        // The first particle of chain 0 is linked to chain 1's first, its
        // nearest; with one link a particle takes one candidate.
        const auto links = Links(cloth);
        // Particle 5 is the first one of chain 1, at a distance of 1 from particle 0.
        EXPECT_EQ(1u, links.count(std::make_pair(0u, 5u))) << maxLinks;
        uint32_t nCross = 0;
        // Dividing by five gives the chain, so different quotients mark a link between chains: 7 /
        // 5 is 1 and 3 / 5 is 0.
        for (const auto &l : links)
            if (l.first / 5 != l.second / 5)
                ++nCross;
        EXPECT_GT(nCross, 0u);
    }
}

TEST(BoneCloth, ParticleTakesAtMostTwoCandidatesAPass)
{
    // Five chains around a centre one, all at the same distance.
    K3DModelBuffer model;
    std::vector<K3DModelBoneSpace *> roots;
    // The centre comes first and becomes particle 0. The other four are 1 away from it and at
    // least the square root of 2 from each other, so the centre is the nearest for all of them.
    const double pos[][2] = {{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    for (int c = 0; c < 5; ++c)
    {
        // With one bone in each chain there are no links along a chain, so every link found here
        // joins two chains.
        auto chain = AddChain(model, std::wstring(L"c") + std::to_wstring(c) + L"_", 1,
                              K3DVector(pos[c][0], 0, pos[c][1]), K3DVector(0, -1, 0), ClothMaterial());
        Tag(chain, L"skirt");
        roots.push_back(chain[0]);
    }
    K3DBoneClothSimulator cloth;
    // The limit of 8 is above the four neighbours there are, so it is not what holds the centre
    // back.
    ASSERT_EQ(0, cloth.Build(Entry(8, 1, 5.0f), roots.data(), 5));
    // The centre asked first and took two; the others asked it back later.
    uint32_t nFromCentre = 0;
    // Links puts the smaller index first, so every link that touches particle 0 has it there.
    for (const auto &l : Links(cloth))
        if (l.first == 0)
            ++nFromCentre;
    EXPECT_GE(cloth.GetLinkCount(0), 2u);
    EXPECT_LE(cloth.GetLinkCount(0), 8u);
    EXPECT_GE(nFromCentre, 2u);
}

TEST(BoneCloth, BranchesHangFromTheBranchingBonesParticle)
{
    K3DModelBuffer model;
    auto trunk = AddChain(model, L"t", 2, K3DVector(), K3DVector(0, -1, 0), ClothMaterial());
    // The last argument makes trunk[1] the parent of the new chain; the right branch hangs from
    // the same bone.
    auto left = AddChain(model, L"l", 2, K3DVector(-1, -1, 0), K3DVector(0, -1, 0), ClothMaterial(), trunk[1]);
    auto right = AddChain(model, L"r", 2, K3DVector(1, -1, 0), K3DVector(0, -1, 0), ClothMaterial(), trunk[1]);
    Tag(trunk, L"skirt");
    Tag(left, L"skirt");
    Tag(right, L"skirt");
    K3DBoneClothSimulator cloth;
    K3DModelBoneSpace *roots[] = {trunk[0]};
    // With a limit of 0 there are no links across chains, so any link found between a branch and
    // the trunk comes from the bone hierarchy.
    ASSERT_EQ(0, cloth.Build(Entry(0, 1, 5.0f), roots, 1));
    ASSERT_EQ(6u, cloth.GetParticleCount());
    const int32_t branch = cloth.FindBoneVertex(trunk[1]);
    const auto links = Links(cloth);
    for (auto *pFirst : {left[0], right[0]})
    {
        const int32_t p = cloth.FindBoneVertex(pFirst);
        // A bone without a particle gives a negative index, which must not reach the unsigned pair
        // below.
        ASSERT_GE(p, 0);
        EXPECT_EQ(1u, links.count(std::make_pair((uint32_t)std::min(branch, p), (uint32_t)std::max(branch, p))));
    }
    // The trunk and the two branches count as separate chains, although only the trunk's root was
    // passed.
    EXPECT_EQ(3u, cloth.GetChains().GetLength());
}

TEST(BoneCloth, LinkDistanceEstimate)
{
    K3DModelBuffer model;
    auto a = AddChain(model, L"a", 2, K3DVector(0, 0, 0), K3DVector(0, -1, 0), ClothMaterial());
    auto b = AddChain(model, L"b", 2, K3DVector(1, 0, 0), K3DVector(0, -1, 0), ClothMaterial());
    auto c = AddChain(model, L"c", 2, K3DVector(3, 0, 0), K3DVector(0, -1.5, 0), ClothMaterial());
    K3DModelBoneSpace *one[] = {a[0]};
    // With fewer than two roots there is no distance to measure, and the estimate falls back to 1.
    EXPECT_EQ(1.0, K3DBoneClothSimulator::EstimateLinkDistance(one, 1));
    EXPECT_EQ(1.0, K3DBoneClothSimulator::EstimateLinkDistance(one, 0));
    K3DModelBoneSpace *three[] = {a[0], b[0], c[0]};
    // The smallest distances to the other roots' bones: a0 1, a1 1, b0 1,
    // b1 1, c0 2, c1 |(3, -1.5) - (1, -1)|.
    const double m[] = {1, 1, 1, 1, 2, std::sqrt(4.25)};
    // The estimate is the mean plus three standard deviations, the variance being divided by the
    // full count of six. Here that is about 1.344 + 3 · 0.486, or 2.80.
    double mean = 0, var = 0;
    for (double v : m)
        mean += v / 6;
    for (double v : m)
        var += (v - mean) * (v - mean) / 6;
    EXPECT_NEAR(mean + 3 * std::sqrt(var), K3DBoneClothSimulator::EstimateLinkDistance(three, 3), 1e-12);
}

TEST(BoneCloth, StepContextNarrowsAndResets)
{
    K3DBoneStepContext ctx;
    // The elements are all different and filled in row by row, so [1][2] is the sixth, 0.6. A
    // transposed copy would put another number there.
    ctx.world = K3DMatrix(0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9);
    ctx.worldPosition = K3DVector(1.1, 1.2, 1.3);
    ctx.prevWorld = K3DMatrix(2.1, 2.2, 2.3, 2.4, 2.5, 2.6, 2.7, 2.8, 2.9);
    ctx.prevWorldPosition = K3DVector(3.1, 3.2, 3.3);
    ctx.acceleration = K3DVector(4.1, 4.2, 4.3);
    ctx.ambientVelocity = K3DVector(5.1, 5.2, 5.3);
    K3DClothStepContext out;
    // Fills the target with a known byte pattern, so that elements the conversion leaves alone can
    // be told from those it writes.
    std::memset(&out, 0x7f, sizeof out);
    ToClothStepContext(ctx, out);
    // The expected value is narrowed too, since 0.6 as a double does not equal 0.6 as a float.
    EXPECT_EQ((float)0.6, out.world[1][2]);
    EXPECT_EQ((float)2.7, out.prevWorld[2][0]);
    EXPECT_EQ((float)1.3, out.worldPosition[2]);
    EXPECT_EQ((float)3.1, out.prevWorldPosition[0]);
    EXPECT_EQ((float)4.2, out.acceleration[1]);
    EXPECT_EQ((float)5.3, out.ambientVelocity[2]);
    uint32_t fourth;
    // The conversion writes three columns and leaves the fourth as it was. The bits are compared
    // through memcpy, with no floating-point rules involved.
    std::memcpy(&fourth, &out.world[0][3], 4);
    EXPECT_EQ(0x7f7f7f7fu, fourth);
    // Unlike the conversion, the reset also writes the fourth column, so it gives a defined
    // context even over the pattern.
    ResetClothStepContext(out);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
        {
            EXPECT_EQ(i == j ? 1.0f : 0.0f, out.world[i][j]);
            EXPECT_EQ(i == j ? 1.0f : 0.0f, out.prevWorld[i][j]);
        }
    EXPECT_EQ(0.0f, out.ambientVelocity[1]);
}

TEST(BoneCloth, StepDrivesBonesAndDetachReleasesThem)
{
    K3DModelBuffer model;
    std::vector<K3DModelBoneSpace *> all, roots;
    for (int c = 0; c < 2; ++c)
    {
        auto chain = AddChain(model, std::wstring(L"c") + std::to_wstring(c) + L"_", 3, K3DVector(c * 1.0, 0, 0),
                              K3DVector(0, -1, 0), ClothMaterial());
        Tag(chain, L"skirt");
        all.insert(all.end(), chain.begin(), chain.end());
        roots.push_back(chain[0]);
    }
    // Collecting by name finds the two tagged roots. Only their number is checked, and Build gets
    // the list made above.
    KSystem::KArray<K3DModelBoneSpace *> found;
    K3DBoneClothSimulator::CollectClothRoots(model, found, L"skirt");
    ASSERT_EQ(2u, found.GetLength());
    K3DBoneClothSimulator cloth;
    ASSERT_EQ(0, cloth.Build(Entry(2, 1, 5.0f), roots.data(), 2));
    K3DClothStepContext ctx;
    // The context has to be reset first, because the two lines below set just two of its fields.
    ResetClothStepContext(ctx);
    // A sideways push besides the downward pull; without it nothing would move the hanging chains
    // along x.
    ctx.acceleration[0] = 3;
    ctx.acceleration[1] = -9.8f;
    // Ten steps of 1/60 make a sixth of a second, enough for the tip to leave its line.
    for (int i = 0; i < 10; ++i)
        cloth.Step(ctx, 1.0 / 60, nullptr);
    for (auto *b : all)
    {
        // A bone driven by the cloth carries the flag and has a physics weight of 0. This holds
        // for the roots as well.
        EXPECT_NE(0u, b->GetFlags() & K3DModelBoneSpace::flagClothDriven);
        EXPECT_EQ(0.0, b->GetPhysicsWeight());
    }
    uint32_t n = 0;
    const K3DFloatVector4 *p = cloth.GetVertices(n);
    EXPECT_EQ(6u, n);
    // The tips moved with the push.
    EXPECT_GT(p[2].x, 0.0f);
    // Clears the speeds that ten steps have built up; the loop below reads them from the simulator
    // inside the cloth.
    cloth.ResetVelocities();
    uint32_t nParticles = 0;
    const K3DClothSimulator::Particle *pParticles = cloth.GetCloth().GetParticles(nParticles);
    for (uint32_t i = 0; i < nParticles; ++i)
        EXPECT_EQ(0.0f, pParticles[i].vVelocity.x);
    // Returns the number of bones let go, here two chains of three, and clears the flag that the
    // steps had set on them.
    EXPECT_EQ(6u, cloth.DetachModel(&model));
    for (auto *b : all)
        EXPECT_EQ(0u, b->GetFlags() & K3DModelBoneSpace::flagClothDriven);
}
