// Baking on the model buffer: the texture projection (the surface lookup,
// the colours, luminous samples and normals written, lighting, errors and
// aborts, textured detail sampled through the bake's texture locks) and the
// vertex illumination bake (occlusion, gathered light, seeding, aborts and
// the write-back), each case against the collision world and against the
// brute-force collider; and the texture locks shared by many threads.
#include "common/kovara/ksys_performance_timer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "tests/threed/support/recording_vertex_buffer.h"
#include "tests/threed_anim/support/brute_force_collider.h"
#include "threed/anim/k3d_model_buffer_bake.h"
#include "threed/model/k3d_material.h"
#include "threed/scene/k3d_collision.h"
#include "win32/kovara/ksys_startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace KovaraGL;

namespace {

using SurfacePoint = K3DModelBuffer::SurfacePoint;
using Projection = K3DModelBuffer::ProjectionParameter;
using Illumination = K3DModelBuffer::IlluminationParameter;

// One mesh of the detailed world.
struct WorldMesh
{
    // The vertex arrays run in parallel and indices refer to all of them. An empty normals, uv or
    // colors array means that the mesh lacks that stream, and the helpers below test for it before
    // they pass data() on. The material pointer is borrowed, so the material has to outlive any
    // collider made from the mesh.
    std::vector<K3DFloatVector4> positions, normals;
    std::vector<K2DFloatVector> uv;
    std::vector<Color3D> colors;
    std::vector<uint32_t> indices;
    K3DMaterial *pMaterial = nullptr;
};

// Value parameter of the two parameterised suites. Their tests run once for each kind, so a
// failure under one kind alone points at that collider, and a failure under both points at the
// bake.
enum class ColliderKind
{
    world,
    bruteForce,
};

// The same meshes as a collision world or as the brute-force collider.
std::unique_ptr<K3DCollider> MakeCollider(ColliderKind kind, const std::vector<WorldMesh> &meshes)
{
    if (kind == ColliderKind::world)
    {
        auto *pWorld = new K3DCollision;
        // The world is given the number of indices, where AddToModel below passes the number of
        // triangles: for a quad that is 6 here and 2 there.
        for (const WorldMesh &m : meshes)
            EXPECT_EQ(pWorld->AddIndexedPrimitiveList(m.pMaterial, 0, primitiveTriangle, (uint32_t)m.indices.size(),
                                                      (uint32_t)m.positions.size(), m.positions.data(),
                                                      m.normals.empty() ? nullptr : m.normals.data(),
                                                      m.uv.empty() ? nullptr : m.uv.data(),
                                                      m.colors.empty() ? nullptr : m.colors.data(), m.indices.data()),
                      0);
        return std::unique_ptr<K3DCollider>(pWorld);
    }
    auto *pBrute = new bake_test::BruteForceCollider;
    for (const WorldMesh &m : meshes)
        for (size_t t = 0; t + 2 < m.indices.size(); t += 3)
        {
            // Corners are copied out of the indexed arrays, so a vertex shared by two triangles is
            // stored twice and the collider keeps no link to the mesh, apart from the material
            // pointer. Streams that the mesh lacks keep the values a new BruteForceTriangle starts
            // with.
            bake_test::BruteForceTriangle tri;
            for (int k = 0; k < 3; ++k)
            {
                const uint32_t i = m.indices[t + k];
                tri.p[k] = K3DFloatVector(m.positions[i].x, m.positions[i].y, m.positions[i].z);
                if (!m.normals.empty())
                    tri.n[k] = K3DFloatVector(m.normals[i].x, m.normals[i].y, m.normals[i].z);
                if (!m.uv.empty())
                    tri.uv[k] = m.uv[i];
                if (!m.colors.empty())
                    tri.color[k] = m.colors[i];
            }
            // The two flags tell the collider whether the corner normals and colours above were
            // really filled in. There is no such flag for texture coordinates.
            tri.bNormals = !m.normals.empty();
            tri.bColors = !m.colors.empty();
            tri.pMaterial = m.pMaterial;
            pBrute->triangles.push_back(tri);
        }
    return std::unique_ptr<K3DCollider>(pBrute);
}

// A quad over [x0, x1] x [y0, y1] at height z, facing the normal's way,
// with texture coordinates equal to x and y.
WorldMesh Quad(float x0, float y0, float x1, float y1, float z, float nz = 1)
{
    // Since u equals x and v equals y, texel (3, 5) of a bake onto this quad belongs to the point
    // (3, 5, z). This is what lets the tests compute the expected texel straight from its image
    // coordinates.
    WorldMesh m;
    const float corners[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    for (const auto &c : corners)
    {
        m.positions.push_back(K3DFloatVector4(c[0], c[1], z, 1));
        m.normals.push_back(K3DFloatVector4(0, 0, nz, 0));
        m.uv.push_back(K2DFloatVector(c[0], c[1]));
    }
    // Both triangles share the diagonal from corner 0 to corner 2, so texels with x equal to y lie
    // on an edge of both. nz changes the stored normals alone: the winding stays the same for a
    // quad that faces down.
    m.indices = {0, 1, 2, 0, 2, 3};
    return m;
}

// Adds the mesh to the model as a triangle list.
void AddToModel(K3DModelBuffer &model, const WorldMesh &m)
{
    // Meshes are numbered in the order they are added, and tests rely on this when they set iMesh.
    // Vertex colours and material are passed as null even if the mesh has them. A failed assertion
    // leaves just this helper, so the calling test goes on.
    ASSERT_EQ(model.AddIndexedTriangleList(nullptr, 0, (uint32_t)m.indices.size() / 3, (uint32_t)m.positions.size(),
                                           m.positions.data(), m.normals.empty() ? nullptr : m.normals.data(),
                                           m.uv.empty() ? nullptr : m.uv.data(), nullptr, m.indices.data()),
              0);
}

// A 32-bit image that counts the locks held on it.
class CountingImage : public KGLSmartImage
{
public:
    // A lock that returns null is not counted, because its caller has nothing to release.
    uint8_t *LockBuffer(KGLImageInfo *pInfo, int flags, const KGLImageRect *pRect) override
    {
        uint8_t *p = KGLSmartImage::LockBuffer(pInfo, flags, pRect);
        if (p != nullptr)
            ++m_nHeld;
        return p;
    }
    int UnlockBuffer(int flags) override
    {
        // Subtracts before the base class answers and whatever it answers, so an unlock without a
        // matching lock drives the count below zero. A test that expects exactly 0 therefore
        // catches both a missing unlock and a surplus one.
        --m_nHeld;
        return KGLSmartImage::UnlockBuffer(flags);
    }
    int m_nHeld = 0;
};

// A texture that counts, from any thread, the locks taken and held on it
// (and the most held at once); optionally it reports another width in its
// information than its locks give.
class SharedCountingImage : public KGLSmartImage
{
public:
    uint8_t *LockBuffer(KGLImageInfo *pInfo, int flags, const KGLImageRect *pRect) override
    {
        uint8_t *p = KGLSmartImage::LockBuffer(pInfo, flags, pRect);
        if (p != nullptr)
        {
            ++m_nTaken;
            // The thread's own increment result is kept in nHeld, since reading the counter again
            // could give a value already changed by another thread.
            const int nHeld = ++m_nHeld;
            int nMost = m_nMostHeld.load();
            // Raises the maximum without a mutex. When the exchange fails, nMost is reloaded with
            // the current maximum, so the loop ends as soon as another thread has stored a value
            // at least as large. With nHeld 3 and a stored 2 it writes 3; if another thread has
            // put 4 there first, it stops.
            while (nHeld > nMost && !m_nMostHeld.compare_exchange_weak(nMost, nHeld))
            {
            }
        }
        return p;
    }
    int UnlockBuffer(int flags) override
    {
        const int r = KGLSmartImage::UnlockBuffer(flags);
        // Counts a release when the base class reports success. The tests call UnlockBuffer once
        // more at their end and expect 1, and this surplus call must not disturb the count.
        if (r == 0)
            --m_nHeld;
        return r;
    }
    int GetImageInfo(KGLImageInfo *pInfo) override
    {
        const int r = KGLSmartImage::GetImageInfo(pInfo);
        // A 13 texel wide image then reports 14. The shared locks test uses this to get an image
        // that the locks do not keep, while sampling it must still give the material's results.
        if (r == 0 && m_bOtherWidth)
            pInfo->width += 1;
        return r;
    }
    // Called after an image is filled and before the bake, so that locks taken while setting up
    // are left out. The three stores are separate, so no other thread may be using the image at
    // that moment.
    void ResetCounts() { m_nTaken = m_nHeld = m_nMostHeld = 0; }
    std::atomic<int> m_nTaken{0}, m_nHeld{0}, m_nMostHeld{0};
    bool m_bOtherWidth = false;
};

// Tests choose a fill that the bake would not produce, such as 0x11111111, whose alpha is not 255.
// A texel that still holds the fill afterwards was not written.
void MakeImage(KGLSmartImage &image, int32_t w, int32_t h, uint32_t fill, uint32_t depth = 32)
{
    ASSERT_EQ(image.CreateImage(w, h, formatARGB, depth, 0, 1, 0), 0);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            ASSERT_EQ(image.SetPixel((uint32_t)x, (uint32_t)y, &fill), 0);
}

// Texels come out row by row, so (x, y) is at index y * width + x; the tests index the result in
// that way.
std::vector<uint32_t> Pixels(KGLSmartImage &image)
{
    std::vector<uint32_t> out;
    const int32_t w = image.GetWidth(), h = image.GetHeight();
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
        {
            // Set anew for each texel, so a failed GetPixel shows up as this marker and not as the
            // value of the texel before.
            uint32_t c = 0xDEADBEEF;
            image.GetPixel(&c, (uint32_t)x, (uint32_t)y);
            out.push_back(c);
        }
    return out;
}

uint32_t Checker(int32_t x, int32_t y)
{
    // Neighbours along either axis differ in colour, so sampling one texel too far in x or in y
    // changes the result. Texel (0, 0) has an even sum and gets 0xFFE01080, texel (1, 0) gets
    // 0xFF20C040.
    return ((x + y) & 1) != 0 ? 0xFF20C040u : 0xFFE01080u;
}

// The vertex colours of the checkerboard scene's detail.
const Color3D kDetailColors(0x7F7F7F7Fu, 0x00102030u);

// The checkerboard texel through the detail's vertex colours, alpha 255.
uint32_t CheckerThroughColors(int32_t x, int32_t y)
{
    return kDetailColors.Apply(Checker(x, y)) | 0xFF000000u;
}

// g_cpuLogicalCount for a scope.
class WorkerCount
{
public:
    // The count is a global of the whole process, so the object must be created before the bake
    // starts and live until it returns. Copying is deleted because a second destructor would write
    // the saved value back once more.
    explicit WorkerCount(uint32_t n) : m_saved(KSystem::g_cpuLogicalCount) { KSystem::g_cpuLogicalCount = n; }
    ~WorkerCount() { KSystem::g_cpuLogicalCount = m_saved; }
    WorkerCount(const WorkerCount &) = delete;
    WorkerCount &operator=(const WorkerCount &) = delete;

private:
    uint32_t m_saved;
};

// The frame-step clock for a scope: the bakes' timers then read virtual
// time, which the ticking collider below advances.
class FrameStepClock
{
public:
    FrameStepClock() { KSystem::SetFrameStepMode(true); }
    // Turns the mode off instead of restoring an earlier setting, so these scopes cannot be
    // nested: the inner one would end the mode for the outer one too.
    ~FrameStepClock() { KSystem::SetFrameStepMode(false); }
    FrameStepClock(const FrameStepClock &) = delete;
    FrameStepClock &operator=(const FrameStepClock &) = delete;
};

// Forwards to another collider and advances the frame-step clock by 11 ms
// a sweep, so that the next progress check is due.
class TickingCollider : public K3DCollider
{
public:
    // Keeps a reference, so the wrapped collider must be declared first and live longer. The tests
    // hold it in pInner, one line above.
    explicit TickingCollider(K3DCollider &inner) : m_inner(inner) {}
    bool GetBoundingSphere(K3DVector &c, double &r) override { return m_inner.GetBoundingSphere(c, r); }
    bool HitTestPoint(const K3DVector &p, float r, K3DCollisionHitInfo &hit) override
    {
        return m_inner.HitTestPoint(p, r, hit);
    }
    bool HitTestSphere(const K3DVector &p, float r, K3DCollisionHitInfo &hit) override
    {
        return m_inner.HitTestSphere(p, r, hit);
    }
    bool HitTestSweptSphere(const K3DVector &s, const K3DVector &e, float r, K3DCollisionHitInfo &hit) override
    {
        // The clock moves before the sweep runs, so the time has already passed when the caller
        // gets its hit. As sweeps alone advance it, the number of progress checks follows from the
        // work done and not from the speed of the machine.
        KSystem::AdvanceFrameStepClock(11);
        return m_inner.HitTestSweptSphere(s, e, r, hit);
    }

private:
    K3DCollider &m_inner;
};

// Answers true until call number nStop (from 1), then false.
class StoppingProgress : public K3DBakeProgressInterface
{
public:
    explicit StoppingProgress(int nStop) : m_nStop(nStop) {}
    bool OnBakeProgress(uint32_t nDone, uint32_t nTotal) override
    {
        // These two fields are plain integers and rely on the bake making its progress calls one
        // at a time. The call count is atomic.
        m_nLastDone = nDone;
        m_nTotal = nTotal;
        // The count is raised before the comparison: with nStop 1 the very first call gives 1 < 1
        // and answers false, with nStop 3 the answers are true, true, false.
        return ++m_nCalls < m_nStop;
    }
    std::atomic<int> m_nCalls{0};
    int m_nStop;
    uint32_t m_nLastDone = 0, m_nTotal = 0;
};

Projection Parameters(KGLImageObject *pTarget, uint32_t iMesh = 0)
{
    // Zeroing the record leaves out the luminous and normal images, all flags and the ambient
    // light; tests switch on what they need.
    Projection p = {};
    p.pTarget = pTarget;
    p.iMesh = iMesh;
    // A ray runs from one unit in front of the coarse surface to one unit behind it. For a surface
    // at z = 0 that is z = 1 down to z = -1, so detail at -0.5 is hit and detail at -3 is not.
    p.fpDepthBehind = 1;
    p.fpDepthInFront = 1;
    p.fpSweepRadius = 0.01f;
    // Light direction and diffuse factor are set for every test, yet the colours stay unlit until
    // a test adds flagApplyLight.
    p.vLightDirection[2] = -1;
    p.fpDiffuseFactor = 1;
    return p;
}

// The coarse 8 x 8 texel quad at z = 0 in a model, and the checkerboard
// quad half a unit below it with vertex colours.
struct CheckerScene
{
    K3DModelBuffer model;
    KGLSmartImage texture;
    KGLSmartImage glow;
    K3DMaterial material;
    WorldMesh detail;

    explicit CheckerScene(int32_t n = 8)
    {
        AddToModel(model, Quad(0, 0, (float)n, (float)n, 0));
        EXPECT_EQ(texture.CreateImage(n, n, formatARGB, 32, 0, 1, 0), 0);
        EXPECT_EQ(glow.CreateImage(n, n, formatARGB, 32, 0, 1, 0), 0);
        for (int32_t y = 0; y < n; ++y)
            for (int32_t x = 0; x < n; ++x)
            {
                // The glow texel carries x + 1 in its top byte and y in its lowest: (3, 2) gives
                // 0x04000002. In the 8 x 8 scene no two texels are equal, so a luminous sample
                // taken from the wrong place is noticed wherever it falls, which the two-coloured
                // checkerboard cannot promise.
                const uint32_t c = Checker(x, y), g = 0x01000000u * (uint32_t)(x + 1) + (uint32_t)y;
                texture.SetPixel((uint32_t)x, (uint32_t)y, &c);
                glow.SetPixel((uint32_t)x, (uint32_t)y, &g);
            }
        material.SetTexture(&texture, 0, textureDiffusion, 1, 0, L"checker");
        material.SetTexture(&glow, 1, textureLuminous, 1, 0, L"glow");
        detail = Quad(0, 0, (float)n, (float)n, -0.5f);
        detail.colors.assign(4, kDetailColors);
        // The mesh points into this object, and MakeCollider hands the pointer on. The scene must
        // therefore stay where it is and outlive the collider made from its detail.
        detail.pMaterial = &material;
    }
    ~CheckerScene()
    {
        // The images are members of the scene, not separate heap objects, so they are taken off
        // the material before any member is destroyed.
        material.SetTexture(nullptr, 0, textureDiffusion, 1, 0, nullptr);
        material.SetTexture(nullptr, 1, textureLuminous, 1, 0, nullptr);
    }
};

class BakeProjection : public testing::TestWithParam<ColliderKind>
{};

} // namespace

INSTANTIATE_TEST_SUITE_P(Colliders, BakeProjection, testing::Values(ColliderKind::world, ColliderKind::bruteForce));

TEST_P(BakeProjection, CheckerboardThroughVertexColoursWithLuminousAndFlatNormals)
{
    CheckerScene scene;
    auto pCollider = MakeCollider(GetParam(), {scene.detail});
    KGLSmartImage target, luminous, normal;
    // Three different fills, so that a texel left alone, or written to the wrong one of the three
    // images, does not match what is expected below.
    MakeImage(target, 8, 8, 0x11111111);
    MakeImage(luminous, 8, 8, 0x22222222);
    MakeImage(normal, 8, 8, 0x33333333);
    Projection p = Parameters(&target);
    p.pLuminous = &luminous;
    p.pNormal = &normal;
    // The limit is far above any number of calls that 64 texels can cause, so this progress object
    // does not stop the bake and serves to record the reported counts.
    StoppingProgress progress(1000000);
    ASSERT_EQ(scene.model.ProjectMeshTexture(p, pCollider.get(), &progress), 0);
    const std::vector<uint32_t> colours = Pixels(target), glows = Pixels(luminous), normals = Pixels(normal);
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x)
        {
            const size_t i = (size_t)y * 8 + x;
            EXPECT_EQ(colours[i], CheckerThroughColors(x, y)) << x << "," << y;
            EXPECT_EQ(glows[i], 0x01000000u * (uint32_t)(x + 1) + (uint32_t)y) << x << "," << y;
            // Coarse surface and detail both face +z, so the detail's normal relative to the
            // surface is (0, 0, 1). The two zero components are stored as 0x80 and the full one as
            // 0xFF, under an opaque alpha.
            EXPECT_EQ(normals[i], 0xFF8080FFu) << x << "," << y;
        }
    // The closing report covers every texel.
    EXPECT_EQ(progress.m_nLastDone, 64u);
    EXPECT_EQ(progress.m_nTotal, 64u);
}

TEST_P(BakeProjection, RefusedImagesAndMeshesLeaveEverythingUnlockedAndUnchanged)
{
    CheckerScene scene;
    WorldMesh noUV = Quad(0, 0, 8, 8, 0);
    noUV.uv.clear();
    // Added after the scene's own quad, so this mesh without texture coordinates has index 1,
    // which the last case of the table asks for.
    AddToModel(scene.model, noUV);
    auto pCollider = MakeCollider(GetParam(), {scene.detail});
    struct Case
    {
        const char *name;
        uint32_t depth;
        // Zero means that the case runs without a luminous image. The 4 makes one half as wide and
        // high as the 8 x 8 target.
        int32_t luminousSide;
        uint32_t iMesh;
    } cases[] = {
        {"24-bit target", 24, 0, 0},
        {"luminous of another size", 32, 4, 0},
        {"mesh out of range", 32, 0, 7},
        {"mesh without texture coordinates", 32, 0, 1},
    };
    for (const Case &c : cases)
    {
        CountingImage target, luminous;
        MakeImage(target, 8, 8, 0x11111111, c.depth);
        const std::vector<uint32_t> before = Pixels(target);
        Projection p = Parameters(&target, c.iMesh);
        if (c.luminousSide != 0)
        {
            MakeImage(luminous, c.luminousSide, c.luminousSide, 0x22222222);
            p.pLuminous = &luminous;
        }
        // Cleared after the images were filled and read, so that the counts describe the refused
        // bake alone. They have to be 0 whether the refusal came before a lock was taken or after
        // it.
        target.m_nHeld = luminous.m_nHeld = 0;
        EXPECT_EQ(scene.model.ProjectMeshTexture(p, pCollider.get(), nullptr), 1) << c.name;
        EXPECT_EQ(target.m_nHeld, 0) << c.name;
        EXPECT_EQ(luminous.m_nHeld, 0) << c.name;
        EXPECT_EQ(Pixels(target), before) << c.name;
    }
    Projection none = Parameters(nullptr);
    EXPECT_EQ(scene.model.ProjectMeshTexture(none, pCollider.get(), nullptr), 1);
}

TEST_P(BakeProjection, UncoveredTexelsAndMissedRaysKeepTheirContents)
{
    // The mesh covers x <= 4 only, the detail y <= 4 only.
    K3DModelBuffer model;
    // Texel x is looked up at coordinate x itself, without half a texel added. The edge at 4.5
    // therefore takes in texel 4 and leaves out texel 5, and no texel lies on the edge, where
    // rounding could decide.
    AddToModel(model, Quad(0, 0, 4.5f, 8, 0));
    CheckerScene scene;
    // This detail has no vertex colours, so a hit gives the plain checkerboard value. From the
    // scene just the material and its textures are used, not its own detail mesh.
    WorldMesh detail = Quad(0, 0, 8, 4.5f, -0.5f);
    detail.pMaterial = &scene.material;
    // Beyond the rays' end (depth behind 1): never reached.
    WorldMesh beyond = Quad(0, 4.5f, 8, 8, -3);
    beyond.pMaterial = &scene.material;
    auto pCollider = MakeCollider(GetParam(), {detail, beyond});
    KGLSmartImage target;
    MakeImage(target, 8, 8, 0x11111111);
    Projection p = Parameters(&target);
    ASSERT_EQ(model.ProjectMeshTexture(p, pCollider.get(), nullptr), 0);
    const std::vector<uint32_t> px = Pixels(target);
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x)
            EXPECT_EQ(px[(size_t)y * 8 + x], x <= 4 && y <= 4 ? Checker(x, y) : 0x11111111u) << x << "," << y;
}

TEST_P(BakeProjection, DegenerateTextureTriangleFirstIsSkipped)
{
    CheckerScene scene;
    auto pCollider = MakeCollider(GetParam(), {scene.detail});
    // The first triangle's texture corners lie on one line.
    WorldMesh coarse = Quad(0, 0, 8, 8, 0);
    // The extra vertex 4 has texture coordinates (16, 16). Together with corner 0 at (0, 0) and
    // corner 2 at (8, 8) it forms a triangle of zero area in texture space, for which no weights
    // can be solved.
    coarse.positions.push_back(K3DFloatVector4(0, 0, 0, 1));
    coarse.normals.push_back(K3DFloatVector4(0, 0, 1, 0));
    coarse.uv.push_back(K2DFloatVector(16, 16));
    // Inserted at the front because the search takes the first triangle that holds a point. Texels
    // on the diagonal, such as (3, 3), also lie on this triangle's line and would go wrong if it
    // were not passed over.
    coarse.indices.insert(coarse.indices.begin(), {0, 2, 4});
    K3DModelBuffer model;
    AddToModel(model, coarse);
    KGLSmartImage plain, target;
    MakeImage(plain, 8, 8, 0x11111111);
    MakeImage(target, 8, 8, 0x11111111);
    ASSERT_EQ(scene.model.ProjectMeshTexture(Parameters(&plain), pCollider.get(), nullptr), 0);
    ASSERT_EQ(model.ProjectMeshTexture(Parameters(&target), pCollider.get(), nullptr), 0);
    EXPECT_EQ(Pixels(target), Pixels(plain));

    KSystem::KArray<SurfacePoint> points;
    // The point (3, 5) lies above the diagonal, in the last of the three triangles, so the search
    // has to get past the flat one to return it. As position equals texture coordinate here, the
    // expected values are the query itself.
    ASSERT_EQ(model.GetSurfacePoint(points, 0, 3, 5), 1);
    EXPECT_FLOAT_EQ(points[0].vPosition.x, 3);
    EXPECT_FLOAT_EQ(points[0].vPosition.y, 5);
    EXPECT_FLOAT_EQ(points[0].vPosition.z, 0);
}

TEST_P(BakeProjection, OneWorkerAndManyGiveTheSameLitImage)
{
    CheckerScene scene(24);
    auto pCollider = MakeCollider(GetParam(), {scene.detail});
    std::vector<uint32_t> results[2];
    const uint32_t counts[2] = {1, 8};
    for (int k = 0; k < 2; ++k)
    {
        WorkerCount workers(counts[k]);
        KGLSmartImage target;
        MakeImage(target, 24, 24, 0);
        Projection p = Parameters(&target);
        p.nFlags = Projection::flagApplyLight;
        // The direction is left at a length other than 1, so the bake has to normalise it. Writing
        // the result back into the caller's record would change these numbers, which are compared
        // after the call.
        p.vLightDirection[0] = 1;
        p.vLightDirection[1] = -2;
        p.vLightDirection[2] = -3;
        p.fpDiffuseFactor = 0.75f;
        p.fpAmbient = 0.125f;
        ASSERT_EQ(scene.model.ProjectMeshTexture(p, pCollider.get(), nullptr), 0);
        // The workers share a normalised copy; the caller's record is not
        // written.
        EXPECT_EQ(p.vLightDirection[0], 1);
        EXPECT_EQ(p.vLightDirection[1], -2);
        EXPECT_EQ(p.vLightDirection[2], -3);
        results[k] = Pixels(target);
    }
    EXPECT_EQ(results[0], results[1]);
    // The target starts at 0, so two runs that wrote nothing would also be equal. This line rules
    // that out.
    EXPECT_NE(results[0][0], 0u);
}

TEST_P(BakeProjection, RowsInPiecesGiveEveryTexelOnceForAnyWorkerCount)
{
    // Rows two and a bit pieces long: every texel of every piece, the short
    // last one included, is baked once and alike for any number of workers.
    const int32_t n = 2 * (int32_t)K3DModelBuffer::ProjectMeshTextureProc::texelsPerPiece + 22;
    CheckerScene scene(n);
    auto pCollider = MakeCollider(GetParam(), {scene.detail});
    std::vector<uint32_t> first[3];
    for (const uint32_t nWorkers : {1u, 3u, 8u})
    {
        WorkerCount workers(nWorkers);
        KGLSmartImage target, luminous, normal;
        MakeImage(target, n, n, 0x11111111);
        MakeImage(luminous, n, n, 0x22222222);
        MakeImage(normal, n, n, 0x33333333);
        Projection p = Parameters(&target);
        p.pLuminous = &luminous;
        p.pNormal = &normal;
        p.nFlags = Projection::flagApplyLight;
        p.vLightDirection[0] = 1;
        p.vLightDirection[1] = -2;
        p.vLightDirection[2] = -3;
        p.fpAmbient = 0.25f;
        ASSERT_EQ(scene.model.ProjectMeshTexture(p, pCollider.get(), nullptr), 0) << nWorkers;
        const std::vector<uint32_t> images[3] = {Pixels(target), Pixels(luminous), Pixels(normal)};
        for (int32_t y = 0; y < n; ++y)
            for (int32_t x = 0; x < n; ++x)
            {
                const size_t i = (size_t)y * n + x;
                ASSERT_NE(images[0][i], 0x11111111u) << nWorkers << ": " << x << "," << y;
                // The glow value contains the texel's own position, so a piece written at a wrong
                // offset, or skipped, fails here with its coordinates.
                ASSERT_EQ(images[1][i], 0x01000000u * (uint32_t)(x + 1) + (uint32_t)y)
                    << nWorkers << ": " << x << "," << y;
            }
        for (int k = 0; k < 3; ++k)
        {
            // The run with one worker comes first in the list and sets the reference. Moving it
            // back would compare the other runs with empty vectors.
            if (nWorkers == 1)
                first[k] = images[k];
            EXPECT_EQ(images[k], first[k]) << nWorkers << " workers, image " << k;
        }
    }
}

TEST_P(BakeProjection, ProgressAnsweringFalseStopsAndKeepsWhatWasWritten)
{
    CheckerScene scene;
    auto pInner = MakeCollider(GetParam(), {scene.detail});
    TickingCollider collider(*pInner);
    FrameStepClock clock;
    // With a single worker the order of the texels is fixed, so the test can say exactly which
    // texel is written before the stop.
    WorkerCount workers(1);
    KGLSmartImage target;
    MakeImage(target, 8, 8, 0x11111111);
    StoppingProgress progress(1);
    EXPECT_EQ(scene.model.ProjectMeshTexture(Parameters(&target), &collider, &progress), 1);
    EXPECT_EQ(progress.m_nCalls.load(), 1);
    // The first sweep, for texel (0, 0), moves the clock and makes a report due. The call still
    // says 0 texels done, but the colour of that texel is written all the same, as the next check
    // shows.
    EXPECT_EQ(progress.m_nLastDone, 0u);
    const std::vector<uint32_t> px = Pixels(target);
    EXPECT_EQ(px[0], CheckerThroughColors(0, 0));
    for (size_t i = 1; i < px.size(); ++i)
        EXPECT_EQ(px[i], 0x11111111u) << i;
}

TEST_P(BakeProjection, AbortsFromManyWorkersEndCleanly)
{
    // Bounded: the abort flag and the shared timer are touched by every
    // worker; each run must end with 1 and its locks released.
    CheckerScene scene(4);
    auto pInner = MakeCollider(GetParam(), {scene.detail});
    TickingCollider collider(*pInner);
    FrameStepClock clock;
    WorkerCount workers(8);
    for (int run = 0; run < 1000; ++run)
    {
        CountingImage target;
        MakeImage(target, 4, 4, 0);
        target.m_nHeld = 0;
        // The stop comes at call 1, 2 or 3 in turn. A 4 x 4 image needs 16 sweeps and each makes
        // another report due, so the third call is reached as well.
        StoppingProgress progress(1 + run % 3);
        ASSERT_EQ(scene.model.ProjectMeshTexture(Parameters(&target), &collider, &progress), 1) << run;
        ASSERT_EQ(target.m_nHeld, 0) << run;
    }
}

namespace {

// A detail quad over n x n texels whose texture coordinates run at a
// fraction of the texel rate, with a seeded texture that is smoothed and
// tiled or not: the samples fall between texels and past the edges.
struct TexturedScene
{
    K3DModelBuffer model;
    SharedCountingImage texture;
    K3DMaterial material;
    WorldMesh detail;

    TexturedScene(int32_t n, uint64_t flagsShading)
    {
        AddToModel(model, Quad(0, 0, (float)n, (float)n, 0));
        // The size of 13 x 7 differs between the axes, so exchanging width and height when
        // wrapping or clamping changes the samples.
        EXPECT_EQ(texture.CreateImage(13, 7, formatARGB, 32, 0, 1, 0), 0);
        uint32_t state = 12345;
        for (uint32_t y = 0; y < 7; ++y)
            for (uint32_t x = 0; x < 13; ++x)
            {
                // A small linear congruential generator with a fixed start, so the texture is the
                // same in every run and on every platform. The shift mixes high bits into the low
                // ones, which vary little in such a generator.
                state = state * 1103515245u + 12345u;
                const uint32_t c = state ^ (state >> 13);
                texture.SetPixel(x, y, &c);
            }
        K3DSurfaceAttribute a;
        material.GetSurfaceAttribute(&a);
        a.flagsShading |= flagsShading;
        material.SetSurfaceAttribute(a);
        material.SetTexture(&texture, 0, textureDiffusion, 1, 0, L"seeded");
        detail = Quad(0, 0, (float)n, (float)n, -0.5f);
        // For n = 40 the coordinates run from u = -2.3 to 12.5 and from v = -1.7 to 22.7. Samples
        // thus fall before the first texel on both axes and far beyond the 7 rows, where tiling
        // and not tiling give different results.
        for (K2DFloatVector &uv : detail.uv)
            uv = K2DFloatVector(uv.x * 0.37f - 2.3f, uv.y * 0.61f - 1.7f);
        detail.pMaterial = &material;
    }
    ~TexturedScene() { material.SetTexture(nullptr, 0, textureDiffusion, 1, 0, nullptr); }
};

// Locks and writes a texel of an image on every call, as a tool's progress
// display might; always goes on.
class WritingProgress : public K3DBakeProgressInterface
{
public:
    explicit WritingProgress(KGLImageObject &image) : m_image(image) {}
    bool OnBakeProgress(uint32_t, uint32_t) override
    {
        KGLImageInfo info;
        // A refused lock is skipped and not counted, so m_nCalls gives the number of calls that
        // really wrote the texel.
        if (uint8_t *p = m_image.LockBuffer(&info, lockReadWrite, nullptr))
        {
            std::memcpy(p, &m_nWritten, 4);
            m_image.UnlockBuffer(lockReadWrite);
            ++m_nCalls;
        }
        return true;
    }
    KGLImageObject &m_image;
    uint32_t m_nWritten = 0xFF123456u;
    int m_nCalls = 0;
};

} // namespace

TEST_P(BakeProjection, TexturedProjectionAlikeForAnyWorkerCountWithTheTextureLockedOnce)
{
    const uint64_t tiling = shadingTextureTiling, smooth = shadingTextureSmoothing;
    for (const uint64_t flags : {(uint64_t)0, tiling, smooth, tiling | smooth})
    {
        TexturedScene scene(40, flags);
        auto pCollider = MakeCollider(GetParam(), {scene.detail});
        std::vector<uint32_t> first;
        for (const uint32_t nWorkers : {1u, 8u})
        {
            WorkerCount workers(nWorkers);
            KGLSmartImage target;
            MakeImage(target, 40, 40, 0x11111111);
            // Has to be inside the worker loop: the count of one lock below is per bake, and
            // without the reset the second run would add to the first.
            scene.texture.ResetCounts();
            ASSERT_EQ(scene.model.ProjectMeshTexture(Parameters(&target), pCollider.get(), nullptr), 0);
            // The world's hits sample through the bake's lock, taken once;
            // the brute-force collider samples by itself.
            if (GetParam() == ColliderKind::world)
            {
                EXPECT_EQ(scene.texture.m_nTaken.load(), 1) << flags << " " << nWorkers;
            }
            EXPECT_EQ(scene.texture.m_nHeld.load(), 0) << flags << " " << nWorkers;
            // A surplus unlock must be refused with 1. This asks the image itself whether a lock
            // is left, independently of the counter in the derived class.
            EXPECT_EQ(scene.texture.UnlockBuffer(lockRead), 1);
            const std::vector<uint32_t> px = Pixels(target);
            if (nWorkers == 1)
                first = px;
            EXPECT_EQ(px, first) << flags;
        }
        // Some texels differ: the texture, not a constant, was sampled.
        EXPECT_NE(std::count(first.begin(), first.end(), first[0]), (long)first.size()) << flags;
        // Colours are written with alpha 255, so the fill cannot come up as a sampled colour and
        // its absence proves that all 1600 texels were written.
        EXPECT_EQ(std::count(first.begin(), first.end(), 0x11111111u), 0) << flags;
    }
}

TEST_P(BakeProjection, TexturedProjectionMatchesTheHitsSampledOneByOne)
{
    // Each texel against a sweep of its own whose hit samples the material
    // by locking the texture per sample.
    const uint64_t tiling = shadingTextureTiling, smooth = shadingTextureSmoothing;
    for (const uint64_t flags : {(uint64_t)0, tiling, smooth, tiling | smooth})
    {
        TexturedScene scene(16, flags);
        auto pCollider = MakeCollider(GetParam(), {scene.detail});
        WorkerCount workers(8);
        KGLSmartImage target;
        MakeImage(target, 16, 16, 0);
        ASSERT_EQ(scene.model.ProjectMeshTexture(Parameters(&target), pCollider.get(), nullptr), 0);
        const std::vector<uint32_t> px = Pixels(target);
        for (int32_t y = 0; y < 16; ++y)
            for (int32_t x = 0; x < 16; ++x)
            {
                KSystem::KArray<SurfacePoint> points;
                ASSERT_EQ(scene.model.GetSurfacePoint(points, 0, (float)x, (float)y), 1);
                const K3DFloatVector &P = points[0].vPosition;
                K3DCollisionHitInfo hit;
                // The distance starts at the length of the sweep below, from one unit above the
                // point to one unit below it. Ends and radius are the same as those in Parameters,
                // otherwise the two hits could differ.
                hit.fpDistance = 2;
                ASSERT_TRUE(pCollider->HitTestSweptSphere(K3DVector(P.x, P.y, P.z + 1), K3DVector(P.x, P.y, P.z - 1),
                                                          0.01f, hit));
                // The surface values rest on the hit's barycentric weights, so the weights are
                // computed first and the surface is evaluated when that succeeds.
                if (hit.ComputeBarycentric() == 0)
                    (void)hit.ComputeSurface();
                // The hit's two colours form the multiply and add pair that is applied to the
                // sampled texel, the same as kDetailColors does in the checkerboard scene. Alpha
                // is then forced to 255 as in the bake.
                const uint32_t expected =
                    KGLColorMulAdd(hit.rgbColor, hit.rgbColor2).Apply(hit.samples.rgbDiffusion) | 0xFF000000u;
                EXPECT_EQ(px[(size_t)y * 16 + x], expected) << flags << ": " << x << "," << y;
            }
    }
}

TEST_P(BakeProjection, ProgressWritingTheSampledTextureNeitherBlocksNorLeavesLocks)
{
    // The callback runs under the procedure's lock while the workers hold
    // the texture locked for reading.
    TexturedScene scene(24, shadingTextureTiling | shadingTextureSmoothing);
    auto pInner = MakeCollider(GetParam(), {scene.detail});
    TickingCollider collider(*pInner);
    FrameStepClock clock;
    WorkerCount workers(8);
    KGLSmartImage target;
    MakeImage(target, 24, 24, 0);
    WritingProgress progress(scene.texture);
    scene.texture.ResetCounts();
    ASSERT_EQ(scene.model.ProjectMeshTexture(Parameters(&target), &collider, &progress), 0);
    // More than one successful write shows that the callback got its own lock while the bake was
    // running, and not just for a closing report. The baked image is not compared, because the
    // texture changes during the run.
    EXPECT_GT(progress.m_nCalls, 1);
    EXPECT_EQ(scene.texture.m_nHeld.load(), 0);
    EXPECT_EQ(scene.texture.UnlockBuffer(lockRead), 1);
    uint32_t texel = 0;
    scene.texture.GetPixel(&texel, 0, 0);
    EXPECT_EQ(texel, progress.m_nWritten);
}

// A texture held through a handle whose progress callback points it at
// another image while the workers hold the first locked: the bake's final
// unlock reaches the image it locked, and the other is never unlocked.  Only
// the collision world samples through the lock the bake holds from the first
// sample to its end; the brute-force collider locks the texture for each
// sample on its own, so a callback would find it locked only by chance.
TEST(BakeProjectionWorld, ProgressSwappingTheTextureHandleUnlocksTheImageLocked)
{
    TexturedScene scene(24, shadingTextureTiling | shadingTextureSmoothing);
    KGLImage handle;
    // The material gets the handle in place of the image, so the object it points to can change
    // without the material being touched.
    handle.SetImageObject(&scene.texture);
    scene.material.SetTexture(&handle, 0, textureDiffusion, 1, 0, L"seeded");
    SharedCountingImage other;
    MakeImage(other, 13, 7, 0);
    struct SwappingProgress : K3DBakeProgressInterface
    {
        bool OnBakeProgress(uint32_t, uint32_t) override
        {
            // Waits for a lock on the first image, because a swap before the first sample would
            // make the bake lock the other image from the start and test nothing. The flag lets
            // the swap happen once.
            if (!m_bSwapped && m_pFirst->m_nHeld.load() > 0)
            {
                m_pHandle->SetImageObject(m_pOther);
                m_bSwapped = true;
            }
            return true;
        }
        KGLImage *m_pHandle;
        SharedCountingImage *m_pFirst, *m_pOther;
        bool m_bSwapped = false;
    } progress;
    progress.m_pHandle = &handle;
    progress.m_pFirst = &scene.texture;
    progress.m_pOther = &other;
    auto pInner = MakeCollider(ColliderKind::world, {scene.detail});
    TickingCollider collider(*pInner);
    FrameStepClock clock;
    WorkerCount workers(8);
    KGLSmartImage target;
    MakeImage(target, 24, 24, 0);
    scene.texture.ResetCounts();
    other.ResetCounts();
    ASSERT_EQ(scene.model.ProjectMeshTexture(Parameters(&target), &collider, &progress), 0);
    // The handle is a local of this test and the scene outlives it, so the material has to let go
    // of it before the test ends.
    scene.material.SetTexture(nullptr, 0, textureDiffusion, 1, 0, nullptr);
    ASSERT_TRUE(progress.m_bSwapped);
    EXPECT_EQ(scene.texture.m_nHeld.load(), 0);
    EXPECT_EQ(scene.texture.UnlockBuffer(lockRead), 1);
    // The other image is checked too: an unlock sent through the handle after the swap would
    // arrive here and leave the first image locked.
    EXPECT_EQ(other.m_nHeld.load(), 0);
    EXPECT_EQ(other.UnlockBuffer(lockRead), 1);
}

TEST(BakeTextureLocks, ThreadsShareOneLockAndSampleAsTheMaterialDoes)
{
    SharedCountingImage image, otherInfo, empty;
    MakeImage(image, 13, 7, 0);
    MakeImage(otherInfo, 13, 7, 0);
    otherInfo.m_bOtherWidth = true;
    for (uint32_t y = 0; y < 7; ++y)
        for (uint32_t x = 0; x < 13; ++x)
        {
            // The multiplier is odd, so multiplying by it modulo 2^32 maps different numbers to
            // different values: all 91 texels are distinct and a wrong texel cannot pass for the
            // right one.
            const uint32_t c = 0x9E3779B9u * (y * 13 + x + 1);
            image.SetPixel(x, y, &c);
            otherInfo.SetPixel(x, y, &c);
        }
    K3DSurfaceAttribute attributes[4];
    const uint64_t flagSets[4] = {0, shadingTextureTiling, shadingTextureSmoothing,
                                  shadingTextureTiling | shadingTextureSmoothing};
    for (int k = 0; k < 4; ++k)
        attributes[k].flagsShading = flagSets[k];
    std::vector<double> us, vs;
    for (int i = 0; i < 400; ++i)
    {
        // u runs from -20 to about 34.7 and v from -15 to about 22.1, well past the 13 x 7 texels
        // on both sides. Since 37 and 400 have no common factor, v takes each of its 400 steps
        // once, in scattered order, so u and v do not move together.
        us.push_back(-20.0 + i * 0.137);
        vs.push_back(-15.0 + ((i * 37) % 400) * 0.093);
    }
    KGLSmartImage *images[3] = {&image, &otherInfo, &empty};
    std::vector<uint32_t> expected[3][4];
    std::vector<char> sampled[3][4];
    for (int m = 0; m < 3; ++m)
        for (int k = 0; k < 4; ++k)
            for (size_t i = 0; i < us.size(); ++i)
            {
                uint32_t c = 0;
                // The references are made on one thread through the material's own sampling.
                // Whether it succeeded is kept beside the colour, because an image that gives no
                // sample must give none through the locks either.
                sampled[m][k].push_back(K3DMaterial::SampleTextureImage(&c, attributes[k], us[i], vs[i], images[m]));
                expected[m][k].push_back(c);
            }
    // The reference samples above took locks of their own, so the counts start again here.
    image.ResetCounts();
    otherInfo.ResetCounts();
    K3DBakeTextureLocks locks;
    // One slot per thread, so the threads need no atomic to count and a failure names its thread.
    // Assertions wait until the threads are joined.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Each thread has its own sampler, and all samplers refer to the one lock table
            // declared outside. The table must live until the last thread has ended.
            K3DBakeTextureLocks::Sampler sampler(&locks);
            for (int round = 0; round < 4; ++round)
                for (int m = 0; m < 3; ++m)
                    for (int k = 0; k < 4; ++k)
                        for (size_t i = 0; i < us.size(); ++i)
                        {
                            uint32_t c = 0;
                            const bool f = sampler.SampleImage(&c, attributes[k], us[i], vs[i], images[m]);
                            // The success flags must agree, and the colours are compared when
                            // there was a sample: c is still the 0 set above if sampling failed.
                            if (f != (sampled[m][k][i] != 0) || (f && c != expected[m][k][i]))
                                ++mismatches[t];
                        }
        });
    for (std::thread &thread : threads)
        thread.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(mismatches[t], 0) << t;
    // One lock for every thread's samples; the image whose information
    // differs from its lock is sampled as the material samples it.
    EXPECT_EQ(locks.GetLockedCount(), 1u);
    EXPECT_EQ(image.m_nTaken.load(), 1);
    // The samplers are gone by now and the lock is still held. It belongs to the table and is
    // given back by Release, not when a thread finishes.
    EXPECT_EQ(image.m_nHeld.load(), 1);
    EXPECT_EQ(otherInfo.m_nHeld.load(), 0);
    EXPECT_GT(otherInfo.m_nTaken.load(), 1);
    locks.Release();
    EXPECT_EQ(locks.GetLockedCount(), 0u);
    EXPECT_EQ(image.m_nHeld.load(), 0);
    EXPECT_EQ(image.UnlockBuffer(lockRead), 1);
    EXPECT_EQ(otherInfo.UnlockBuffer(lockRead), 1);
}

TEST(BakeProjectionLight, DiffuseAndSpecularTable)
{
    K3DMaterial shiny, rough;
    K3DSurfaceAttribute a;
    shiny.GetSurfaceAttribute(&a);
    a.nDiffusion = 256;
    a.nSpecular = 128;
    a.nSpecularSize = 256;
    shiny.SetSurfaceAttribute(a);
    // The record filled for the first material is used again with its levels changed. Levels count
    // 256 as 1, so this material has no diffuse part and full specular, and its result is a pure
    // grey.
    a.nDiffusion = 0;
    a.nSpecular = 256;
    a.nSpecularSize = 100; // exponent 2.56, not 2
    rough.SetSurfaceAttribute(a);
    const K3DFloatVector nb(0, 0, 1);
    struct Case
    {
        // Colours are scaled by a level out of 256 and cut down: for 0x00806040 and level 153, 128
        // * 153 / 256 is 76, which is 0x4C. The specular grey is one less than its level, so 256
        // gives 255 and 128 gives 127. In the material case 0x40 + 0x7F makes 0xBF.
        const char *name;
        K3DFloatVector n, L;
        K3DMaterial *pMaterial;
        float factor, ambient;
        uint32_t expected;
    } cases[] = {
        // D = 1, S = 0: a = 128.
        {"light along nb", {0, 0, 1}, {0, 0, 1}, nullptr, 0.5f, 0, 0xFF403020u},
        // D = 1, S = 1: the specular grey saturates.
        {"light against nb", {0, 0, 1}, {0, 0, -1}, nullptr, 0.5f, 0, 0xFFFFFFFFu},
        // The material's levels: diffuse 0.5, specular 0.5 (grey 127).
        {"light against nb, material", {0, 0, 1}, {0, 0, -1}, &shiny, 0.5f, 0, 0xFFBFAF9Fu},
        // Facing away: D = 0, only the ambient 0.25.
        {"hit facing away", {0, 0, -1}, {0, 0, 1}, nullptr, 1, 0.25f, 0xFF201810u},
        // d = 0: D = max(0, -F) = 0.6, a = 153.
        {"edge-on, F < 0", {1, 0, 0}, {-0.6f, 0, -0.8f}, nullptr, 1, 0, 0xFF4C3926u},
        {"edge-on, F > 0", {1, 0, 0}, {0.6f, 0, -0.8f}, nullptr, 1, 0, 0xFF000000u},
        // S = 0.8, 0.8^2.56 x 256 = 144: grey 143.
        {"real exponent", {0, 0, 1}, {-0.6f, 0, -0.8f}, &rough, 1, 0, 0xFF8F8F8Fu},
    };
    for (const Case &c : cases)
    {
        K3DCollisionHitInfo hit;
        // Normal and material are the two parts of the hit that vary here, so the lighting is
        // tested without a collider or a sweep. The procedure is called as a static function and
        // needs no model.
        hit.vLocalNormal = c.n;
        hit.pMaterial = c.pMaterial;
        EXPECT_EQ(K3DModelBuffer::ProjectMeshTextureProc::LightColor(0x00806040u, hit, nb, c.L, c.factor, c.ambient),
                  c.expected)
            << c.name;
    }
}

TEST(BakeSurfacePoint, SharedEdgeTakesTheFirstTriangleAndTangentsFollowTheCoordinates)
{
    // Two triangles meeting on the edge u = 1, each with its own corners:
    // the first's normals point up, the second's along x.
    WorldMesh m;
    const float corners[6][2] = {{0, 0}, {1, 0}, {1, 1}, {1, 0}, {2, 0}, {1, 1}};
    for (int k = 0; k < 6; ++k)
    {
        // Position is (2u, 3v, 0), which gives the two axes different scales. At (1, 0.5) the
        // point is (2, 1.5), the derivative along u is (2, 0, 0) and along v (0, 3, 0). The
        // tangents checked below have these lengths, so they are not normalised.
        m.positions.push_back(K3DFloatVector4(2 * corners[k][0], 3 * corners[k][1], 0, 1));
        m.normals.push_back(k < 3 ? K3DFloatVector4(0, 0, 1, 0) : K3DFloatVector4(1, 0, 0, 0));
        m.uv.push_back(K2DFloatVector(corners[k][0], corners[k][1]));
    }
    for (const auto &order : {std::vector<uint32_t>{0, 1, 2, 3, 4, 5}, std::vector<uint32_t>{3, 4, 5, 0, 1, 2}})
    {
        // The second order puts the other triangle first with the same vertices. The normal found
        // at the shared edge must change with it, which shows that the order of the indices
        // decides.
        m.indices = order;
        K3DModelBuffer model;
        AddToModel(model, m);
        KSystem::KArray<SurfacePoint> points;
        ASSERT_EQ(model.GetSurfacePoint(points, 0, 1, 0.5f), 1);
        const SurfacePoint &p = points[0];
        EXPECT_FLOAT_EQ(p.vNormal.x, order[0] == 0 ? 0.0f : 1.0f);
        EXPECT_FLOAT_EQ(p.vPosition.x, 2);
        EXPECT_FLOAT_EQ(p.vPosition.y, 1.5f);
        EXPECT_FLOAT_EQ(p.uv[0], 1);
        EXPECT_FLOAT_EQ(p.uv[1], 0.5f);
        EXPECT_FLOAT_EQ(p.vTangent.x, 2);
        EXPECT_FLOAT_EQ(p.vTangent.y, 0);
        EXPECT_FLOAT_EQ(p.vBinormal.x, 0);
        EXPECT_FLOAT_EQ(p.vBinormal.y, 3);
        // Outside every triangle, and an unknown mesh.
        EXPECT_EQ(model.GetSurfacePoint(points, 0, 2.5f, 0.5f), 0);
        EXPECT_EQ(model.GetSurfacePoint(points, 3, 1, 0.5f), 0);
        // The two failed lookups return 0 and leave the array as it was, with the one point of the
        // successful call.
        EXPECT_EQ(points.GetLength(), 1u);
        SurfacePoint q;
        ASSERT_EQ(model.GetSurfacePointOfTriangle(q, 0, 1, 0.5, 0.5), 0);
        // The two numbers weigh the second and third corner, and the first gets the rest, here 0.
        // Half way between (2, 0) and (1, 1) u is 1.5; in the other order, half way between (1, 0)
        // and (1, 1), it is 1.
        EXPECT_FLOAT_EQ(q.uv[0], order[0] == 0 ? 1.5f : 1.0f);
        EXPECT_EQ(model.GetSurfacePointOfTriangle(q, 0, 2, 0, 0), 1);
        EXPECT_EQ(model.GetSurfacePointOfTriangle(q, 1, 0, 0, 0), 1);
    }
}

TEST(BakeSurfacePoint, GridFindsWhatTheLinearSearchFinds)
{
    // Overlapping random triangles, some without area in texture space,
    // after a sheet of texel quads whose shared edges and corners fall on
    // the queries.
    std::mt19937 random(201);
    std::uniform_real_distribution<float> coordinate(0, 32), offset(-3, 3);
    WorldMesh m;
    for (int j = 0; j <= 8; ++j)
        for (int i = 0; i <= 8; ++i)
        {
            m.positions.push_back(K3DFloatVector4((float)i, (float)j, 0, 1));
            m.normals.push_back(K3DFloatVector4(0, 0, 1, 0));
            // The sheet covers 0 to 16 in texture space with corners at even numbers. The regular
            // queries step by 0.5, so many hit a corner, an edge or a diagonal exactly, where
            // several triangles qualify and the choice of the first is tested.
            m.uv.push_back(K2DFloatVector(2.0f * (float)i, 2.0f * (float)j));
        }
    for (uint32_t j = 0; j < 8; ++j)
        for (uint32_t i = 0; i < 8; ++i)
        {
            // Nine vertices make up a row, so c lies straight above a. The two triangles of a cell
            // share the diagonal from a to d.
            const uint32_t a = j * 9 + i, b = a + 1, c = a + 9, d = c + 1;
            m.indices.insert(m.indices.end(), {a, b, d, a, d, c});
        }
    for (int t = 0; t < 400; ++t)
    {
        const uint32_t base = (uint32_t)m.positions.size();
        const float u = coordinate(random), v = coordinate(random);
        for (int k = 0; k < 3; ++k)
        {
            m.positions.push_back(K3DFloatVector4(offset(random), offset(random), offset(random), 1));
            m.normals.push_back(K3DFloatVector4(offset(random), offset(random), 1, 0));
            // In every tenth triangle dv equals du, so its three corners lie on one line of slope
            // 1 and it has no area in texture space. The grid has to skip it just as the linear
            // search does.
            const float du = offset(random), dv = t % 10 == 0 ? du : offset(random);
            m.uv.push_back(K2DFloatVector(u + du, v + dv));
        }
        m.indices.insert(m.indices.end(), {base, base + 1, base + 2});
    }
    K3DModelBuffer model;
    AddToModel(model, m);
    K3DMeshSurfaceGrid grid;
    ASSERT_EQ(grid.Build(model, 0), 0);
    EXPECT_TRUE(grid.HasGrid());
    std::vector<std::pair<float, float>> queries;
    for (int j = -4; j <= 72; ++j)
        for (int i = -4; i <= 72; ++i)
            queries.push_back({0.5f * (float)i, 0.5f * (float)j});
    std::uniform_real_distribution<float> anywhere(-2, 36);
    for (int q = 0; q < 2000; ++q)
        queries.push_back({anywhere(random), anywhere(random)});
    int nFound = 0;
    for (const auto &q : queries)
    {
        KSystem::KArray<SurfacePoint> linear, gridded;
        const int a = model.GetSurfacePoint(linear, 0, q.first, q.second);
        const int b = grid.GetSurfacePoint(gridded, q.first, q.second);
        ASSERT_EQ(a, b) << q.first << "," << q.second;
        if (a == 1)
        {
            ++nFound;
            // Compares bytes, not rounded values. The grid must pick the same triangle as the
            // linear search and compute the point by the same arithmetic; a close result from a
            // neighbour would fail.
            ASSERT_EQ(std::memcmp(linear.GetBuffer(), gridded.GetBuffer(), sizeof(SurfacePoint)), 0)
                << q.first << "," << q.second;
        }
    }
    // Both searches returning nothing would pass the comparisons above, so a lower limit on the
    // hits is set, out of 5929 regular and 2000 random queries.
    EXPECT_GT(nFound, 3000);
    // A mesh the lookup cannot read builds no grid and finds nothing.
    K3DMeshSurfaceGrid none;
    EXPECT_EQ(none.Build(model, 5), 1);
    KSystem::KArray<SurfacePoint> points;
    EXPECT_EQ(none.GetSurfacePoint(points, 1, 1), 0);
}

// Illumination ----------------------------------------------------------------------

namespace {

// A vertex buffer of one mesh that answers GetMeshInfoAt from its arrays
// and keeps what UpdateIndexedPrimitiveList writes.
class BakeVertexBuffer : public threed_test::RecordingVertexBuffer
{
public:
    std::vector<K3DFloatVector4> positions, normals;
    int32_t typeMesh = primitiveTriangle;
    uint32_t countPrimitive = 0;
    // Reported instead of the arrays' size when not 0.
    uint32_t nClaimedVertices = 0;
    // Counted before the mesh index is looked at, so refused calls are included. The refusal test
    // uses it to see that a bake gave up after asking for the sizes.
    int nInfoCalls = 0;
    int nUpdates = 0;
    uint32_t nUpdateIndices = 0, nUpdateVertices = 0;
    bool bOnlyColours = false;
    std::vector<Color3D> colours;

    int32_t GetMeshInfoAt(MeshInfo &info, uint32_t iMesh, uint32_t nCopy, uint32_t iFirst, uint32_t) override
    {
        ++nInfoCalls;
        if (iMesh != 0)
            return 1;
        // A claimed count changes what is reported, not what is stored. The copy loop below also
        // stops at the end of the real array, so a large claim cannot lead to reads beyond it.
        const uint32_t n = nClaimedVertices != 0 ? nClaimedVertices : (uint32_t)positions.size();
        info.typeMesh = typeMesh;
        info.countPrimitive = countPrimitive;
        info.countVertex = n;
        // With nCopy 0 the call asks for the counts alone and any start is accepted. A copy that
        // starts at or after the end is answered with 3, unlike the 1 for an unknown mesh.
        if (nCopy != 0 && iFirst >= n)
            return 3;
        for (uint32_t i = iFirst; i < iFirst + nCopy && i < positions.size(); ++i)
        {
            if (info.pvVertex != nullptr)
                info.pvVertex[i - iFirst] = positions[i];
            if (info.pvNormal != nullptr)
                info.pvNormal[i - iFirst] = normals[i];
        }
        return 0;
    }
    int32_t UpdateIndexedPrimitiveList(uint32_t iMesh, uint32_t, uint32_t nIndices, uint32_t nVertices,
                                       const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                       const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                       const uint32_t *pIndexedList) override
    {
        ++nUpdates;
        nUpdateIndices = nIndices;
        nUpdateVertices = nVertices;
        // True when the colours were the one stream passed for mesh 0. It shows that the bake's
        // write-back leaves positions, normals, texture coordinates and indices of the buffer
        // alone.
        bOnlyColours = iMesh == 0 && pvVertex == nullptr && pvNormal == nullptr && pvUVMap == nullptr &&
                       pIndexedList == nullptr && pColor != nullptr;
        // The colours are copied, because the caller's array need not exist after the call and the
        // tests read them when the bake has ended.
        if (pColor != nullptr)
            colours.assign(pColor, pColor + nVertices);
        return 0;
    }
};

// Vertices on the floor z = 0 inside [-1, 1]^2, normals up.
void FloorVertices(BakeVertexBuffer &buffer, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
    {
        // Five columns at x = -0.8, -0.4, 0, 0.4 and 0.8, with a new row 0.4 higher after every
        // fifth vertex. Vertex 5 is at (-0.8, -0.4). Up to 25 vertices stay inside the stated
        // square.
        buffer.positions.push_back(
            K3DFloatVector4(-0.8f + 1.6f * (float)(i % 5) / 4, -0.8f + 0.4f * (float)(i / 5), 0, 1));
        buffer.normals.push_back(K3DFloatVector4(0, 0, 1, 0));
    }
    buffer.countPrimitive = n / 3;
}

// The closed box [-2, 2]^3 with inward normals.
WorldMesh Box(K3DMaterial *pMaterial)
{
    WorldMesh m;
    // Bit 0 of the corner number chooses the side in x, bit 1 in y and bit 2 in z: corner 5 is (2,
    // -2, 2).
    for (int i = 0; i < 8; ++i)
        m.positions.push_back(K3DFloatVector4(i & 1 ? 2 : -2, i & 2 ? 2 : -2, i & 4 ? 2 : -2, 1));
    // The corners of each face are listed counterclockwise as seen from outside. The loop below
    // takes them in reverse, 0-2-1 and 0-3-2, which turns the faces inward. The mesh has no
    // normals array, so the winding is what gives the direction.
    const uint32_t faces[6][4] = {{1, 3, 7, 5}, {0, 4, 6, 2}, {2, 6, 7, 3}, {0, 1, 5, 4}, {4, 5, 7, 6}, {0, 2, 3, 1}};
    for (const auto &f : faces)
        for (uint32_t k : {f[0], f[2], f[1], f[0], f[3], f[2]})
            m.indices.push_back(k);
    m.uv.assign(8, K2DFloatVector(0, 0));
    m.pMaterial = pMaterial;
    return m;
}

void FixedSeed(KovaraCL::KCLRandomizer *pStates, uint32_t nCount)
{
    // The states start at different values, 12345, 13322, 14299 and so on, so workers do not draw
    // the same directions, while two runs with the same number of states start alike.
    for (uint32_t i = 0; i < nCount; ++i)
        pStates[i].SetState(12345u + 977u * i);
}

class SeedScope
{
public:
    // Setting a seed function returns the one that was in force, and the destructor puts that
    // back. Scopes may therefore be nested.
    explicit SeedScope(K3DBakeSeedFunction pfn) : m_pfnSaved(K3DSetBakeSeedFunction(pfn)) {}
    ~SeedScope() { K3DSetBakeSeedFunction(m_pfnSaved); }
    SeedScope(const SeedScope &) = delete;
    SeedScope &operator=(const SeedScope &) = delete;

private:
    K3DBakeSeedFunction m_pfnSaved;
};

Illumination GIParameters(BakeVertexBuffer &buffer)
{
    Illumination p = {};
    p.rotation = K3DFloatMatrix(1, 1, 1);
    p.pVertexBuffer = &buffer;
    p.nSamples = 64;
    p.rgbOcclusion = 0x00402010u;
    // Long enough for the closed box: from any floor vertex its farthest corner is less than 5
    // units away, so no ray ends before it reaches a wall.
    p.fpRayLength = 10;
    p.fpOcclusionStrength = 1;
    p.fpGatherIntensity = 1;
    p.fpSweepRadius = 0.01f;
    return p;
}

class BakeIllumination : public testing::TestWithParam<ColliderKind>
{};

} // namespace

INSTANTIATE_TEST_SUITE_P(Colliders, BakeIllumination, testing::Values(ColliderKind::world, ColliderKind::bruteForce));

TEST_P(BakeIllumination, EmptyWorldAndSurfacesOutOfReachGiveWhiteAndNoLight)
{
    K3DMaterial glowing;
    K3DSurfaceAttribute a;
    glowing.GetSurfaceAttribute(&a);
    a.nEmission = 256;
    a.colorBase = Color3D(0xFFFFFFFFu, 0x00FFFFFFu);
    glowing.SetSurfaceAttribute(a);
    // A glowing ceiling above the rays' length of 10.
    WorldMesh ceiling = Quad(-100, -100, 100, 100, 12, -1);
    ceiling.pMaterial = &glowing;
    const std::vector<WorldMesh> worlds[2] = {{}, {ceiling}};
    for (const std::vector<WorldMesh> &meshes : worlds)
    {
        BakeVertexBuffer buffer;
        FloorVertices(buffer, 6);
        // Replaces the triangles set by FloorVertices with three lines over the same six vertices.
        // The index count passed to the update then has to follow the primitive type.
        buffer.typeMesh = primitiveLine;
        buffer.countPrimitive = 3;
        auto pCollider = MakeCollider(GetParam(), meshes);
        ASSERT_EQ(K3DModelBuffer::BakeGlobalIllumination(GIParameters(buffer), pCollider.get(), nullptr), 0);
        ASSERT_EQ(buffer.nUpdates, 1);
        EXPECT_TRUE(buffer.bOnlyColours);
        // Two indices a line.
        EXPECT_EQ(buffer.nUpdateIndices, 6u);
        EXPECT_EQ(buffer.nUpdateVertices, 6u);
        ASSERT_EQ(buffer.colours.size(), 6u);
        for (const Color3D &c : buffer.colours)
        {
            EXPECT_EQ(c.rgbMul, 0xFFFFFFFFu) << meshes.size();
            EXPECT_EQ(c.rgbAdd, 0u) << meshes.size();
        }
    }
}

TEST_P(BakeIllumination, EnclosingBoxGivesTheOcclusionColourOrTheEmittedGrey)
{
    K3DMaterial dull, glowing;
    K3DSurfaceAttribute a;
    glowing.GetSurfaceAttribute(&a);
    a.nEmission = 128;
    a.colorBase = Color3D(0xFFFFFFFFu, 0x00C08040u);
    glowing.SetSurfaceAttribute(a);
    struct Case
    {
        K3DMaterial *pMaterial;
        float strength, gather;
        uint32_t mul, add;
    } cases[] = {
        {&dull, 1, 1, 0xFF402010u, 0},
        // Strength 3 is clamped to 1: the occlusion colour, not a negative grey.
        {nullptr, 3, 1, 0xFF402010u, 0},
        // Emission 128 halves color_add; the gather intensity 0.5 halves it again.
        {&glowing, 1, 0.5f, 0xFF402010u, 0x00302010u},
    };
    for (const Case &c : cases)
    {
        BakeVertexBuffer buffer;
        FloorVertices(buffer, 6);
        auto pCollider = MakeCollider(GetParam(), {Box(c.pMaterial)});
        Illumination p = GIParameters(buffer);
        p.fpOcclusionStrength = c.strength;
        p.fpGatherIntensity = c.gather;
        ASSERT_EQ(K3DModelBuffer::BakeGlobalIllumination(p, pCollider.get(), nullptr), 0);
        ASSERT_EQ(buffer.colours.size(), 6u);
        for (const Color3D &col : buffer.colours)
        {
            // All 64 rays of each vertex end on a wall, so the shares of occlusion and light are
            // exact and do not depend on the directions drawn. For the glowing case 0xC0 is halved
            // to 0x60 and again to 0x30.
            EXPECT_EQ(col.rgbMul, c.mul);
            EXPECT_EQ(col.rgbAdd, c.add);
        }
    }
}

TEST_P(BakeIllumination, RefusedBakesWriteNothing)
{
    auto pCollider = MakeCollider(GetParam(), {Box(nullptr)});
    struct Case
    {
        const char *name;
        uint32_t iMesh, nSamples, nClaimed;
        bool bBuffer;
    } cases[] = {
        {"unknown mesh", 4, 64, 0, true},
        {"no samples", 0, 0, 0, true},
        {"no vertex buffer", 0, 64, 0, false},
        // 2^28 vertices of 16 bytes pass 32 bits: refused before anything is copied.
        {"arrays beyond the address space", 0, 64, 0x10000000u, true},
    };
    for (const Case &c : cases)
    {
        BakeVertexBuffer buffer;
        FloorVertices(buffer, 6);
        buffer.nClaimedVertices = c.nClaimed;
        Illumination p = GIParameters(buffer);
        p.iMesh = c.iMesh;
        p.nSamples = c.nSamples;
        if (!c.bBuffer)
            p.pVertexBuffer = nullptr;
        EXPECT_EQ(K3DModelBuffer::BakeGlobalIllumination(p, pCollider.get(), nullptr), 1) << c.name;
        EXPECT_EQ(buffer.nUpdates, 0) << c.name;
        // At most the one call that asks for the sizes is allowed. A second one would mean that
        // the bake had begun to copy vertices before it refused.
        EXPECT_LE(buffer.nInfoCalls, 1) << c.name;
    }
}

TEST_P(BakeIllumination, AbortOnTheFirstProgressCallWritesNothing)
{
    BakeVertexBuffer buffer;
    FloorVertices(buffer, 6);
    auto pInner = MakeCollider(GetParam(), {Box(nullptr)});
    TickingCollider collider(*pInner);
    FrameStepClock clock;
    StoppingProgress progress(1);
    EXPECT_EQ(K3DModelBuffer::BakeGlobalIllumination(GIParameters(buffer), &collider, &progress), 1);
    EXPECT_EQ(progress.m_nCalls.load(), 1);
    // For this bake the total counts vertices, not texels or rays.
    EXPECT_EQ(progress.m_nTotal, 6u);
    // Unlike the texture projection, which keeps the texels already written, this bake hands over
    // its colours in one update at the end, so an abort leaves the buffer untouched.
    EXPECT_EQ(buffer.nUpdates, 0);
}

TEST_P(BakeIllumination, FixedSeedRepeatsAndWorkerCountsAgreeWhereEveryRayHits)
{
    SeedScope seed(FixedSeed);
    // Under a floor at height 1 of the size of the vertex patch the hit
    // count depends on the directions drawn: equal runs on one worker.
    const WorldMesh ceiling = Quad(-1.5f, -1.5f, 1.5f, 1.5f, 1, -1);
    std::vector<Color3D> runs[2];
    for (int k = 0; k < 2; ++k)
    {
        // With one worker all vertices draw from one state in a fixed order, so the same seed
        // gives the same directions. With several workers the split of the vertices could differ
        // between runs.
        WorkerCount workers(1);
        BakeVertexBuffer buffer;
        FloorVertices(buffer, 15);
        auto pCollider = MakeCollider(GetParam(), {ceiling});
        ASSERT_EQ(K3DModelBuffer::BakeGlobalIllumination(GIParameters(buffer), pCollider.get(), nullptr), 0);
        runs[k] = buffer.colours;
    }
    ASSERT_EQ(runs[0].size(), 15u);
    for (size_t i = 0; i < 15; ++i)
    {
        EXPECT_EQ(runs[0][i].rgbMul, runs[1][i].rgbMul) << i;
        // Neither white nor the full occlusion colour: some rays hit the ceiling and some pass it.
        // Only then does the result depend on the directions, and equal runs say something about
        // the seed.
        EXPECT_NE(runs[0][i].rgbMul, 0xFFFFFFFFu) << i;
        EXPECT_NE(runs[0][i].rgbMul, 0xFF402010u) << i;
    }
    // Inside the glowing box every ray hits whatever the worker's state.
    K3DMaterial glowing;
    K3DSurfaceAttribute a;
    glowing.GetSurfaceAttribute(&a);
    a.nEmission = 256;
    a.colorBase = Color3D(0xFFFFFFFFu, 0x00306090u);
    glowing.SetSurfaceAttribute(a);
    std::vector<Color3D> many[2];
    const uint32_t counts[2] = {1, 8};
    for (int k = 0; k < 2; ++k)
    {
        WorkerCount workers(counts[k]);
        BakeVertexBuffer buffer;
        FloorVertices(buffer, 15);
        auto pCollider = MakeCollider(GetParam(), {Box(&glowing)});
        ASSERT_EQ(K3DModelBuffer::BakeGlobalIllumination(GIParameters(buffer), pCollider.get(), nullptr), 0);
        many[k] = buffer.colours;
    }
    for (size_t i = 0; i < 15; ++i)
    {
        EXPECT_EQ(many[0][i].rgbMul, many[1][i].rgbMul) << i;
        // Full emission and gather intensity 1 leave the added colour of the wall as it is, so the
        // expected value is the material's own.
        EXPECT_EQ(many[0][i].rgbAdd, 0x00306090u) << i;
        EXPECT_EQ(many[1][i].rgbAdd, 0x00306090u) << i;
    }
}

TEST(BakeIlluminationSamples, DirectionsFollowTheGenerator)
{
    // Two steps of the state per direction, θ from the first and φ from the
    // second read as signed; each component within one float step of the
    // library's sine and cosine (or 1e-15 of it, where a component
    // vanishes and the two differ in the last places of a tiny value).  The rows: successive states from 1, and
    // states whose steps give the ends of both ranges (θ = 0 and just
    // below a quarter turn, φ = -π, 0, ±π/2 and just below π), found by
    // stepping the generator back.
    const auto back = [](uint32_t s) { return (s - 9685387u) * 0x9a020a33u; };
    std::vector<uint32_t> starts;
    for (uint32_t s = 1, i = 0; i < 20000; ++i, s = s * 251u + 9685387u)
        starts.push_back(s);
    for (uint32_t theta : {0u, 0xFFFFFF00u})
        starts.push_back(back(theta));
    // The azimuth comes from the second step, so the wanted value is stepped back twice to find
    // the start; for the polar angle above, once is enough.
    for (uint32_t phi : {0x80000000u, 0u, 0x40000000u, 0xC0000000u, 0x7FFFFFFFu})
        starts.push_back(back(back(phi)));
    const auto within = [](float got, double want) {
        // The wanted value is rounded to float first, and then that number or one of its two
        // neighbours is accepted. The second test is for components near zero, where neighbouring
        // floats are much closer together than the error of the sine and cosine.
        const float f = (float)want;
        return got == f || got == std::nextafter(f, 2.0f) || got == std::nextafter(f, -2.0f) ||
               std::fabs(got - want) < 1e-15;
    };
    for (uint32_t start : starts)
    {
        uint32_t nState = start;
        const K3DFloatVector d = K3DModelBuffer::GlobalIlluminationProc::SampleDirection(nState);
        uint32_t s = start;
        s = s * 251u + 9685387u;
        // The upper 24 bits give v from 0 to just below 1, so the root below is not taken of zero.
        // v = 0 gives an angle of 0, v = 0.75 gives a root of 0.5 and an angle of π/4, and the
        // largest v stays just under π/2.
        const double v = (double)(s >> 8) / 16777216.0;
        const double theta = (2 - 2 * std::sqrt(1 - v)) * 3.14159265358979323846 / 4;
        s = s * 251u + 9685387u;
        const double phi = (double)(int32_t)s * 3.14159265358979323846 / 2147483648.0;
        // The caller's state must have moved by exactly two steps, since the next direction
        // continues from it. The test stops at the first difference, before it compares
        // components.
        ASSERT_EQ(nState, s) << start;
        EXPECT_TRUE(within(d.x, std::cos(phi) * std::sin(theta))) << start << ": " << d.x;
        EXPECT_TRUE(within(d.y, std::sin(phi) * std::sin(theta))) << start << ": " << d.y;
        EXPECT_TRUE(within(d.z, std::cos(theta))) << start << ": " << d.z;
    }
}
