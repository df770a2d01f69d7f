// Surface data of a hit and the contact searches: barycentric place,
// interpolated colours and samples, enclosing records and their transform,
// contacts collected per object and stepped through one by one, and the
// mask accessors of the hit record.
#include "common/kovaragl/kgl_image_object.h"
#include "tests/threed_scene/collision_test_support.h"
#include "threed/model/k3d_material.h"

#include <gtest/gtest.h>

#include <vector>

using namespace KovaraGL;
using collision_test::FeatureGuard;

namespace {

using HitInfo = K3DCollision::HitInfo;
using MeshCollision = K3DCollision::MeshCollision;

// Adds one indexed triangle list to the world. Colour and texture coordinate arrays are indexed
// like the positions, so each needs one entry per vertex in v, not one per index.
void AddTriangles(K3DCollision &world, const std::vector<K3DFloatVector4> &v, const std::vector<uint32_t> &indices,
                  const Color3D *pColor = nullptr, const K2DFloatVector *pUV = nullptr,
                  K3DMaterial *pMaterial = nullptr)
{
    // ASSERT_EQ works only in a function that returns void. A failure leaves just this helper, and
    // the calling test runs on with whatever the world then holds.
    ASSERT_EQ(world.AddIndexedPrimitiveList(pMaterial, 0, primitiveTriangle, (uint32_t)indices.size(),
                                            (uint32_t)v.size(), v.data(), nullptr, pUV, pColor, indices.data()),
              0);
}

// A hit placed on triangle i of the record at a local point.
HitInfo HitOn(MeshCollision *r, uint32_t i, const K3DFloatVector &p)
{
    // No search runs here. The caller picks triangle and point, so they must match, and the hit
    // still needs ComputeBarycentric before colours or surface data are asked for.
    HitInfo hit;
    hit.SetFromTriangle(K3DFloatMatrix(1, 1, 1), K3DFloatVector(0, 0, 0), p, K3DFloatVector(0, 0, 1), r, i);
    return hit;
}

// A square of side 2 around (0, 0, z) as two triangles.
std::vector<K3DFloatVector4> Square(float z)
{
    return {K3DFloatVector4(-1, -1, z, 1), K3DFloatVector4(1, -1, z, 1), K3DFloatVector4(1, 1, z, 1),
            K3DFloatVector4(-1, 1, z, 1)};
}
// Both triangles share the diagonal from corner 0 to corner 2. Points with y below x fall in
// triangle 0, those with y above x in triangle 1.
const std::vector<uint32_t> kSquare = {0, 1, 2, 0, 2, 3};

} // namespace

TEST(CollisionSurface, BarycentricIsTheCornerOrderForEveryRotationCode)
{
    // Longest edge 1-2 (code 0), 0-2 (code 1) and 0-1 (code 2), one plane
    // each.
    const std::vector<K3DFloatVector4> v = {
        K3DFloatVector4(0, 0, 0, 1), K3DFloatVector4(1, 0, 0, 1), K3DFloatVector4(0, 1.5, 0, 1),
        K3DFloatVector4(0, 0, 1, 1), K3DFloatVector4(1, 0, 1, 1), K3DFloatVector4(3, 0.5, 1, 1),
        K3DFloatVector4(0, 0, 2, 1), K3DFloatVector4(3, 0, 2, 1), K3DFloatVector4(1, 1, 2, 1)};
    K3DCollision world;
    AddTriangles(world, v, {0, 1, 2, 3, 4, 5, 6, 7, 8});
    MeshCollision *r = world.GetMeshObject(0);
    ASSERT_NE(r, nullptr);
    // The pair holds the weights of corners 1 and 2, and corner 0 has the rest, 1 - u - v. The
    // same table serves all three triangles because the pair must follow the order in which
    // corners were added, whatever rotation is stored.
    const float expected[3][2] = {{0, 0}, {1, 0}, {0, 1}};
    for (uint32_t i = 0; i < 3; ++i)
    {
        // Guards the premise of the test: triangle i must really carry code i, or the checks below
        // would not cover all three codes.
        ASSERT_EQ(r->pBlocks[0].rotation[i], (int32_t)i);
        for (uint32_t k = 0; k < 3; ++k)
        {
            const K3DFloatVector4 &p = v[3 * i + k];
            HitInfo hit = HitOn(r, i, K3DFloatVector(p.x, p.y, p.z));
            ASSERT_EQ(hit.ComputeBarycentric(), 0);
            EXPECT_NEAR(hit.barycentric[0], expected[k][0], 1e-6) << "code " << i << " corner " << k;
            EXPECT_NEAR(hit.barycentric[1], expected[k][1], 1e-6) << "code " << i << " corner " << k;
        }
    }
    // A hit that was never set from a triangle has nothing to compute from, which is reported as 1
    // instead of 0.
    HitInfo none;
    EXPECT_EQ(none.ComputeBarycentric(), 1);
}

TEST(CollisionSurface, TinyTriangleGivesTheUnnormalisedPair)
{
    K3DCollision world;
    AddTriangles(world, {K3DFloatVector4(0, 0, 0, 1), K3DFloatVector4(1e-3, 0, 0, 1), K3DFloatVector4(0, 1e-3, 0, 1)},
                 {0, 1, 2});
    // The point is corner 1, where a normalised result would be u = 1. The legs of 1e-3 give a
    // cross product of length 1e-6, whose square is the 1e-12 expected below.
    HitInfo hit = HitOn(world.GetMeshObject(0), 0, K3DFloatVector(1e-3f, 0, 0));
    ASSERT_EQ(hit.ComputeBarycentric(), 0);
    // |e1 x e2|^2 = 1e-12 is below the threshold: u is that square itself.
    EXPECT_NEAR(hit.barycentric[0], 1e-12, 1e-15);
    EXPECT_EQ(hit.barycentric[1], 0.0f);
}

TEST(CollisionSurface, VertexColoursUseQuantisedClampedWeights)
{
    const Color3D colours[3] = {Color3D(0xFFFFFFFFu, 0x10203040u), Color3D(0x80402010u, 0xFF00FE00u),
                                Color3D(0x7E02FEC8u, 0x00FE00FEu)};
    K3DCollision world;
    const std::vector<K3DFloatVector4> v = {K3DFloatVector4(0, 0, 0, 1), K3DFloatVector4(2, 0, 0, 1),
                                            K3DFloatVector4(0, 2, 0, 1)};
    AddTriangles(world, v, {0, 1, 2}, colours);
    // (1, 1, 0) is the midpoint of the edge between corners 1 and 2, so the white of corner 0 must
    // not show in the result.
    HitInfo hit = HitOn(world.GetMeshObject(0), 0, K3DFloatVector(1, 1, 0));
    ASSERT_EQ(hit.ComputeBarycentric(), 0);
    ASSERT_EQ(hit.ComputeVertexColors(), 0);
    // u = v = 0.5: weights 0, 0.5, 0.5 quantise to 0, 64, 64.
    const auto half = [](uint32_t a, uint32_t b) {
        // Each product is shifted down before the two are added, so fractions are lost per corner.
        // For the rgbMul alpha, 0x80 gives 64 and 0x7E gives 63, together 0x7F.
        uint32_t r = 0;
        for (int s = 0; s < 32; s += 8)
            r |= std::min<uint32_t>((((a >> s) & 255) * 64 >> 7) + (((b >> s) & 255) * 64 >> 7), 255) << s;
        return r;
    };
    // These checks have to come before ComputeSurface, which writes its own result into the same
    // two fields. Here the expected values are 0x7F218F6C and 0x7F7F7F7F, so only alpha differs
    // from the surface colours below.
    EXPECT_EQ(hit.rgbColor, half(colours[1].rgbMul, colours[2].rgbMul));
    EXPECT_EQ(hit.rgbColor2, half(colours[1].rgbAdd, colours[2].rgbAdd));

    // The surface's float interpolation: the same mean, alpha 255.
    ASSERT_EQ(hit.ComputeSurface(), 0);
    EXPECT_EQ(hit.rgbColor, 0xFF218F6Cu);
    EXPECT_EQ(hit.rgbColor2, 0xFF7F7F7Fu);
}

TEST(CollisionSurface, SurfaceDefaultsAndTextureSamples)
{
    // No colours, no material: the neutral pair and default samples.
    K3DCollision plain;
    AddTriangles(plain, Square(0), kSquare);
    HitInfo hit = HitOn(plain.GetMeshObject(0), 0, K3DFloatVector(0.5f, -0.5f, 0));
    // A stale value is planted so that the zero expected below proves ComputeSurface resets the
    // flags.
    hit.samples.nFlags = 0x77;
    ASSERT_EQ(hit.ComputeBarycentric(), 0);
    ASSERT_EQ(hit.ComputeSurface(), 0);
    EXPECT_EQ(hit.rgbColor, 0xFFFFFFFFu);
    EXPECT_EQ(hit.rgbColor2, 0u);
    EXPECT_EQ(hit.pMaterial, nullptr);
    EXPECT_EQ(hit.samples.nFlags, 0u);
    EXPECT_EQ(hit.samples.rgbNormal, 0xFF8080FFu);
    EXPECT_EQ(hit.samples.rgbSpecular, 0xFFFFFFFFu);
    uint32_t out = 1;
    // With no texture to sample, the call reports 1. The textured case below returns 0 and fills
    // out.
    EXPECT_EQ(hit.GetSurfaceColor(out), 1);

    // A diffusion and a luminous texture of one colour each.
    KGLSmartImage diffusion, luminous;
    // Each image is filled with a single colour, so the expected samples do not depend on which
    // texel the coordinates select.
    ASSERT_EQ(diffusion.CreateImage(4, 4, formatARGB, 32, 0, 1, 0), 0);
    ASSERT_EQ(luminous.CreateImage(4, 4, formatARGB, 32, 0, 1, 0), 0);
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x)
        {
            uint32_t a = 0xFF336699u, b = 0x80FFEE00u;
            ASSERT_EQ(diffusion.SetPixel(x, y, &a), 0);
            ASSERT_EQ(luminous.SetPixel(x, y, &b), 0);
        }
    // The material is declared after its images and before the world that uses it. Destruction
    // runs in reverse, so nothing outlives what it points to.
    K3DMaterial material;
    material.SetTexture(&diffusion, 0, textureDiffusion, 1.0f, 0, nullptr);
    material.SetTexture(&luminous, 1, textureLuminous, 0.75f, 0, nullptr);
    const K2DFloatVector uv[4] = {K2DFloatVector(0, 0), K2DFloatVector(3, 0), K2DFloatVector(3, 3),
                                  K2DFloatVector(0, 3)};
    K3DCollision textured;
    AddTriangles(textured, Square(0), kSquare, nullptr, uv, &material);
    // In triangle 0 this point has u = 0.5 and v = 0.25, so the interpolated texture coordinate is
    // 0.5 * (3, 0) + 0.25 * (3, 3) = (2.25, 0.75).
    HitInfo t = HitOn(textured.GetMeshObject(0), 0, K3DFloatVector(0.5f, -0.5f, 0));
    ASSERT_EQ(t.ComputeBarycentric(), 0);
    ASSERT_EQ(t.ComputeSurface(), 0);
    EXPECT_EQ(t.pMaterial, &material);
    EXPECT_EQ(t.samples.nFlags, 0x09u);
    EXPECT_EQ(t.samples.rgbDiffusion, 0xFF336699u);
    EXPECT_EQ(t.samples.rgbLuminous, 0x80FFEE00u);
    // The 0.75 given to SetTexture for the luminous texture comes back with the sample as a
    // separate factor. The sampled colour itself is not scaled by it.
    EXPECT_EQ(t.samples.fpLuminousApply, 0.75f);
    EXPECT_EQ(t.samples.nSpare, 0u);
    EXPECT_EQ(t.GetSurfaceColor(out), 0);
    EXPECT_EQ(out, 0xFF336699u);
    EXPECT_EQ(t.GetSurfaceSample(out), 0);
    EXPECT_EQ(out, 0x80FFEE00u);
}

namespace {

// Carries results out of the filter through the hit's pUser pointer. They must be gathered during
// the callback, since the chain of enclosing records exists only while the search runs.
struct NestedProbe
{
    uint32_t nBits = 0;
    K3DCollision::MeshObjectTransform transform;
    int nCalls = 0;
};

int32_t ProbeFilter(HitInfo &hit, const K3DFloatVector &, const K3DFloatVector &, MeshCollision *r, uint32_t)
{
    auto &probe = *static_cast<NestedProbe *>(hit.pUser);
    ++probe.nCalls;
    // The inner record has bits 0x41 and lacks 0x10, so the bit can be found only by going on to
    // the enclosing record, which has 0x50.
    probe.nBits = hit.FindAttributeBits(r, 0x10);
    K3DCollision::GetMeshObjectTransform(probe.transform, hit, r);
    // Returning 0 lets the hit stand and ends the search. The sphere in the test below reaches
    // both triangles of the square, yet the filter is called once.
    return 0;
}

} // namespace

TEST(CollisionSurface, EnclosingRecordsAreSeenFromAFilter)
{
    K3DCollision inner;
    inner.SetAttributeBits(0x41);
    AddTriangles(inner, Square(0), kSquare);
    K3DCollision outer;
    outer.SetAttributeBits(0x50);
    K4DFloatMatrix instance;
    for (int k = 0; k < 4; ++k)
        instance.m[k][k] = 1;
    // Column 3 holds the translation, so the inner world is moved by 10 along x.
    instance.m[0][3] = 10;
    ASSERT_EQ(outer.AddMeshObject(&inner, &instance, 5), 0);
    NestedProbe probe;
    HitInfo hit;
    hit.pfnFilter = ProbeFilter;
    hit.pUser = &probe;
    // In the inner world's space the centre is (0.2, 0.3, 0.05), which is 0.05 above the square
    // and within the radius of 0.1.
    ASSERT_TRUE(outer.HitTestSphere(K3DVector(10.2, 0.3, 0.05), 0.1f, hit));
    ASSERT_EQ(probe.nCalls, 1);
    EXPECT_EQ(probe.nBits, 0x10u);
    EXPECT_EQ(probe.transform.vTranslation.x, 10.0f);
    EXPECT_EQ(probe.transform.vTranslation.y, 0.0f);
    // The transform names the outer world's record that holds the instance, not the inner record
    // passed to the filter. Its nId is the 5 given to AddMeshObject.
    EXPECT_EQ(probe.transform.pMeshObject, outer.GetMeshObject(0));
    EXPECT_EQ(probe.transform.nId, 5u);
    // After the test the chain is gone: only the inner record's own bits.
    EXPECT_EQ(hit.FindAttributeBits(hit.pInnerMeshObject, 0x10), 0u);
    EXPECT_EQ(hit.FindAttributeBits(hit.pInnerMeshObject, 0x41), 0x41u);
    EXPECT_EQ(hit.FindClassWord(hit.pInnerMeshObject, 0xFFFFFFFFu, 0xFFFFFFFFu),
              K3DCollision::ClassWordOfAttributes(0x41));
}

class CollisionContacts : public testing::TestWithParam<bool>
{
protected:
    // As a fixture member the guard is built from the parameter before the test body and lives
    // until the body has ended, so a whole test runs on one path.
    FeatureGuard m_guard{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Paths, CollisionContacts, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "FourWide" : "Scalar"; });

TEST_P(CollisionContacts, CollectsPerContactPerObjectAndPerOwner)
{
    NSLObject ownerA, ownerB;
    // Two squares of owner A, and a nested world of owner B that holds two
    // more: every one of them touches the sphere at the origin on two
    // triangles.
    K3DCollision inner;
    AddTriangles(inner, Square(0.01f), kSquare);
    AddTriangles(inner, Square(-0.01f), kSquare);
    K3DCollision world;
    world.SetOwner(&ownerA);
    AddTriangles(world, Square(0.02f), kSquare);
    AddTriangles(world, Square(-0.02f), kSquare);
    // The owner applies to what is added afterwards: the two squares above stay with owner A, and
    // only the nested world belongs to owner B.
    world.SetOwner(&ownerB);
    ASSERT_EQ(world.AddMeshObject(&inner, nullptr, 0), 0);
    const struct
    {
        int32_t nMode;
        uint32_t nEntries;
    } cases[] = {
        {K3DCollision::contactsAll, 4}, {K3DCollision::contactsPerObject, 3}, {K3DCollision::contactsPerOwner, 2}};
    for (const auto &c : cases)
    {
        KSystem::KArray<K3DCollision::Contact> list;
        EXPECT_TRUE(world.CollectContacts(list, K3DVector(0, 0, 0), 0.1f, c.nMode, ~0ull, 0)) << c.nMode;
        EXPECT_EQ(list.GetLength(), c.nEntries) << c.nMode;
        for (uint32_t i = 0; i < list.GetLength(); ++i)
        {
            // The squares lie on both sides of the centre, so the signs of height and normal are
            // dropped. The null instance matrix leaves the nested heights at 0.01.
            const float z = std::fabs(list[i].vPoint.z);
            EXPECT_TRUE(z == 0.01f || z == 0.02f) << c.nMode << " " << z;
            EXPECT_NEAR(std::fabs(list[i].vNormal.z), 1, 1e-6) << c.nMode;
        }
    }
    KSystem::KArray<K3DCollision::Contact> far;
    EXPECT_FALSE(world.CollectContacts(far, K3DVector(0, 0, 5), 0.1f, 0, ~0ull, 0));
}

TEST_P(CollisionContacts, CursorStepsThroughTheTouchingTrianglesInOrder)
{
    // Six triangles; 0, 2 and 4 pass through the unit sphere's reach at
    // planes z = 0.5, -0.25 and 0.75, the others lie far away.
    std::vector<K3DFloatVector4> v;
    std::vector<uint32_t> indices;
    const float planes[6] = {0.5f, 40, -0.25f, 50, 0.75f, 60};
    for (float z : planes)
    {
        // Triangles share no vertices, so b is the first of three new ones; the second triangle
        // uses 3, 4 and 5. Each triangle covers x = y = 0, which puts the contact point straight
        // above or below the centre, exactly at the plane's height.
        const uint32_t b = (uint32_t)v.size();
        v.push_back(K3DFloatVector4(-3, -3, z, 1));
        v.push_back(K3DFloatVector4(3, -3, z, 1));
        v.push_back(K3DFloatVector4(0, 3, z, 1));
        indices.insert(indices.end(), {b, b + 1, b + 2});
    }
    K3DCollision world;
    AddTriangles(world, v, indices);
    HitInfo hit;
    // The cursor walks a single record, so the hit must name it before Begin is called.
    hit.pMeshObject = world.GetMeshObject(0);
    K3DCollision::ContactCursor cursor;
    K3DCollision::ContactCursor::Begin(cursor, hit, K3DVector(0, 0, 0), 1);
    std::vector<uint32_t> elements;
    std::vector<float> heights;
    // Next overwrites the same hit at each step, so its values are copied out at once. The size
    // limit stops the loop if the cursor never reports its end.
    while (K3DCollision::ContactCursor::Next(cursor, hit) && elements.size() < 10)
    {
        elements.push_back(hit.nElement);
        heights.push_back(hit.vPoint.z);
    }
    // The order is that of the elements, not of distance: element 2 is nearest at 0.25 but comes
    // second.
    EXPECT_EQ(elements, (std::vector<uint32_t>{0, 2, 4}));
    EXPECT_EQ(heights, (std::vector<float>{0.5f, -0.25f, 0.75f}));
}

TEST(CollisionSurface, MaskAccessorsPlaceAttributesInBits22To43)
{
    // 0x3FF fills bits 22 to 31, and 0x400 lands on bit 32, so the shift has to be done in 64
    // bits. Of 0xFFFFFFFF only the low 22 bits fit, and the upper ten are dropped.
    const struct
    {
        uint32_t a;
        uint64_t word;
    } cases[] = {
        {0x1, 1ull << 22},
        {0x3FF, 0x3FFull << 22},
        {0x400, 1ull << 32},
        {0x3FFFFF, 0xFFFFFC00000ull},
        {0xFFFFFFFFu, 0xFFFFFC00000ull},
    };
    for (const auto &c : cases)
    {
        HitInfo hit;
        hit.nExclude = 0;
        hit.SetExclusionHigh(c.a);
        EXPECT_EQ(hit.nExclude, c.word) << std::hex << c.a;
        EXPECT_EQ(hit.GetExclusionHigh(), c.a & 0x3FFFFF) << std::hex << c.a;
        // The include word keeps its class bits and bits 44 and up.
        hit.nInclude = ~0ull;
        hit.SetInclusionHigh(c.a);
        EXPECT_EQ(hit.nInclude, ~0xFFFFFC00000ull | c.word) << std::hex << c.a;
    }
    HitInfo hit;
    hit.nInclude = ~0ull;
    // The second argument selects the bits to write. Within 0xF the value 0x5 clears bits 1 and 3,
    // and the bits outside the mask stay set.
    hit.SetInclusionClasses(0x5, 0xF);
    EXPECT_EQ(hit.nInclude, ~0xAull);
    EXPECT_EQ(hit.GetInclusionClasses(), 0x3FFFF5u);
    hit.ClearInclusionClasses();
    EXPECT_EQ(hit.nInclude, ~0x3FFFFFull);
    hit.nExclude = 0;
    // Even a full 32-bit value and mask must stop at bit 21, or the classes would spill into the
    // attribute bits that start at 22.
    hit.SetExclusionClasses(0xFFFFFFFFu, 0xFFFFFFFFu);
    EXPECT_EQ(hit.GetExclusionClasses(), 0x3FFFFFu);
    EXPECT_EQ(hit.nExclude, 0x3FFFFFull);
}
