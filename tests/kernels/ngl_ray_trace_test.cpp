// Ray-traced rendering set-up: the slots of both sets, ray-cast parameters
// and the render flags they allow, the scene packed into sphere packets and
// pointer lists, and row claims (runs, reserves, bands, several threads).
#include "kernels/ngl_ray_trace.h"

#include "base/nsl_stack_heap.h"
#include "tests/kernels/draw_context_holder.h"
#include "tests/kernels/image_buffer_holder.h"
#include "tests/support/kernels/processor_forms.h"
#include "tests/kernels/ray_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// A context of either set attached to a width x height view.
DrawContext MakeAttached(uint32_t processorWord, NGL_IMAGE_INFO *view)
{
    const uint32_t saved = nglGetProcessorType();
    SetProcessorWord(processorWord);
    DrawContext context(nglCreateDrawContext());
    EXPECT_NE(context, nullptr);
    if (view != nullptr)
    {
        EXPECT_EQ(context->AttachTarget(context.get(), view, nullptr, nullptr, nullptr), 0);
    }
    SetProcessorWord(saved);
    return context;
}

TEST(RayTrace, SlotsOfBothSets)
{
    NGL_IMAGE_INFO view = ViewOfSize(16, 10);
    DrawContext x87 = MakeAttached(0x02, &view);
    DrawContext sse = MakeAttached(0x1A, &view);
    NGL_DRAW_CONTEXT *c = x87.get();
    const NGL_RAY_CAST_PARAMETERS parameters = {0, 10.0f, 20.0f, 2, 0, 0};
    EXPECT_EQ(c->SetRayCastParameters(c, &parameters), 1);
    EXPECT_EQ(c->BeginRowClaims(c, nullptr), 1);
    EXPECT_EQ(c->ClaimRows, nglClaimRows);
    EXPECT_EQ(sse->ClaimRows, nglClaimRows);
    EXPECT_EQ(sse->SetRayCastParameters, nglSetRayCastParameters);
    EXPECT_EQ(sse->SetRayTracingGeometry, nglSetRayTracingGeometry);
    EXPECT_EQ(sse->BeginRowClaims, nglBeginRowClaims);
    EXPECT_EQ(sse->RenderRayTraced, nglRenderRayTraced);
    EXPECT_EQ(sse->AbortRendering, nglAbortRendering);
    EXPECT_EQ(sse->GetRenderStatus, nglGetRenderStatus);
    // The x87 set hands out rows too, from a band its clip gives.
    c->claimBand = {0, 0, 15, 9};
    NGL_RECT rows = {};
    EXPECT_EQ(c->ClaimRows(c, &rows, 0, -1), 10);
}

TEST(RayTrace, RayCastParametersAndTheSurfaceBitsTheyAllow)
{
    NGL_IMAGE_INFO view = ViewOfSize(16, 10);
    DrawContext context = MakeAttached(0x1A, &view);
    NGL_DRAW_CONTEXT *c = context.get();
    c->SetRenderFlags(c, 0x74);
    EXPECT_EQ(c->surfaceFlagForce, 0x04u);
    const NGL_RAY_CAST_PARAMETERS plain = {0x11, 8.0f, 20.0f, 3, 99, 0};
    ASSERT_EQ(c->SetRayCastParameters(c, &plain), 0);
    EXPECT_EQ(c->rayParameters.rayFlags, 0x15u);
    EXPECT_EQ(c->rayParameters.extraHits, 0u);
    EXPECT_EQ(c->rayParameters.shadowRayLength, 8.0f);
    EXPECT_EQ(c->rayParameters.reflectRayLength, 20.0f);
    EXPECT_EQ(c->rayParameters.rayDepth, 3u);
    EXPECT_EQ(c->rayParameters.invShadowRayLength, 0.125f);
    EXPECT_EQ(c->surfaceFlagForce, 0x34u) << "shadows and reflection allowed, refraction not";
    EXPECT_EQ(c->surfaceFlagMask & 0x70, 0x30u);
    const NGL_RAY_CAST_PARAMETERS extra = {0x04, 8.0f, 20.0f, 3, 5, 0};
    ASSERT_EQ(nglSetRayCastParameters(c, &extra), 0);
    EXPECT_EQ(c->rayParameters.rayFlags, 0x04u);
    EXPECT_EQ(c->rayParameters.extraHits, 5u);
    EXPECT_EQ(c->surfaceFlagForce, 0x04u);
    EXPECT_EQ(nglSetRayCastParameters(c, nullptr), 1);
}

class RayTraceGeometry : public testing::Test
{
protected:
    void SetUp() override { heap_ = nslStackHeapCreate(0, 0, 0); }
    void TearDown() override { nslStackHeapDestroy(heap_); }
    NSLSTACKHEAP heap_ = nullptr;
};

TEST_F(RayTraceGeometry, MeshesArePackedIntoSpherePacketsAndLists)
{
    NGL_IMAGE_INFO view = ViewOfSize(16, 10);
    DrawContext context = MakeAttached(0x1A, &view);
    NGL_DRAW_CONTEXT *c = context.get();
    std::vector<TestMesh> meshes;
    for (int i = 0; i < 5; ++i)
        meshes.emplace_back(std::vector<std::array<float, 9>>{FacingTriangle(float(3 * i), 0, 10)});
    std::vector<std::array<float, 9>> many;
    for (int i = 0; i < 33; ++i)
        many.push_back(FacingTriangle(0, 0, 20.0f + float(i)));
    TestMesh big(many);
    TestMesh quads({FacingTriangle(0, 0, 5)});
    quads.indexBlock = {8 + 20, 1, 4, 0, 1, 2, 0};
    quads.record.mesh.indexBlock = quads.indexBlock.data();
    NGL_PREPARED_PRIMITIVE plane{};
    plane.type = NGL_PRIMITIVE_PLANE;

    NGL_PREPARED_PRIMITIVE *casters[7] = {&meshes[0].record, &plane, &meshes[1].record, &meshes[2].record, nullptr,
                                          &meshes[3].record, &meshes[4].record};
    NGL_PREPARED_PRIMITIVE *reflectors[2] = {&quads.record, &big.record};
    NGL_PREPARED_PRIMITIVE *environment[1] = {&meshes[2].record};
    ASSERT_EQ(c->SetRayTracingGeometry(c, heap_, casters, 7, reflectors, 2, environment, 1), 0);
    ASSERT_EQ(c->allCasterCount, 5u);
    ASSERT_EQ(c->casterPacketCount, 2u);
    const auto *packets = static_cast<const NGL_SPHERE_PACKET *>(c->allCasters);
    EXPECT_EQ(c->casterPackets[0], &packets[0]);
    EXPECT_EQ(c->casterPackets[1], &packets[1]);
    EXPECT_EQ(packets[0].object[1], &meshes[1].record);
    EXPECT_EQ(packets[1].object[0], &meshes[4].record);
    int nullLanes = 0;
    for (const NGL_SPHERE_PACKET &p : {packets[0], packets[1]})
        for (NGL_PREPARED_PRIMITIVE *o : p.object)
            nullLanes += o == nullptr;
    EXPECT_EQ(nullLanes, 3);
    EXPECT_EQ(packets[0].x[3], meshes[3].record.centroid[0]);
    EXPECT_EQ(packets[0].r[3], meshes[3].record.mesh.radius);
    for (const TestMesh &m : meshes)
        EXPECT_NE(m.record.mesh.trianglePackets, nullptr);

    EXPECT_EQ(c->allReflectorCount, 1u) << "a mesh of quads gets no packets";
    EXPECT_EQ(c->reflectorPacketCount, 1u);
    EXPECT_EQ(quads.record.mesh.trianglePackets, nullptr);
    ASSERT_NE(big.record.mesh.trianglePackets, nullptr);
    EXPECT_EQ(big.record.mesh.trianglePackets[8].a[2][0], 52.0f) << "9 packets, the last holding triangle 32";
    EXPECT_EQ(big.record.mesh.trianglePackets[8].tolerance[1], -4294967296.0f);
    EXPECT_GT(big.record.mesh.groupPackets[0].r[0], 0.0f);
    EXPECT_EQ(c->environmentCount, 1u);

    // The packed scene answers casts: a ray along z through mesh 1.
    const float origin[4] = {3, 0, 0, 0}, forward[4] = {0, 0, 1, 0};
    TestHits hits(2);
    nglCastRayPacketList(reinterpret_cast<const NGL_SPHERE_PACKET *const *>(c->casterPackets), c->casterPacketCount,
                         hits.record, forward, origin);
    ASSERT_EQ(hits->hitCount, 1);
    EXPECT_EQ(hits[0].object, &meshes[1].record);

    // Gathering for one primitive: casters near it for shadows; the
    // reflector list stays without reflection flags.
    NGL_PREPARED_PRIMITIVE primitive{};
    primitive.surfaceFlags = N3D_SURFACE_SHADOWS;
    primitive.centroid[2] = 10;
    primitive.mesh.radius = 1;
    c->rayParameters.shadowRayLength = 1;
    c->rayParameters.reflectRayLength = 100;
    nglGatherRayCandidates(c, &primitive);
    ASSERT_EQ(c->casterPacketCount, 1u);
    EXPECT_EQ(c->casterPackets[0], &packets[0]);
    EXPECT_EQ(c->reflectorPacketCount, 1u);
    primitive.surfaceFlags = N3D_SURFACE_REFLECTION;
    primitive.centroid[2] = -200;
    nglGatherRayCandidates(c, &primitive);
    EXPECT_EQ(c->reflectorPacketCount, 0u);
    EXPECT_EQ(c->casterPacketCount, 1u);

    // Packets already built are kept; empty lists clear the scene.
    NGL_TRIANGLE_PACKET *const built = meshes[0].record.mesh.trianglePackets;
    ASSERT_EQ(nglSetRayTracingGeometry(c, heap_, casters, 1, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(meshes[0].record.mesh.trianglePackets, built);
    EXPECT_EQ(c->allReflectorCount, 0u);
    EXPECT_EQ(c->environment, nullptr);
    ASSERT_EQ(nglSetRayTracingGeometry(c, heap_, nullptr, 0, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(c->allCasters, nullptr);
    EXPECT_EQ(c->casterPacketCount, 0u);
}

// Claims until none is left: the runs' (top, bottom) pairs.
std::vector<std::pair<int32_t, int32_t>> ClaimAll(NGL_DRAW_CONTEXT *c, int32_t maximum, int32_t reserve)
{
    std::vector<std::pair<int32_t, int32_t>> runs;
    NGL_RECT out = {};
    for (int guard = 0; guard < 100; ++guard)
    {
        const int32_t n = c->ClaimRows(c, &out, maximum, reserve);
        if (n == 0)
            break;
        EXPECT_EQ(out.bottom - out.top + 1, n);
        runs.emplace_back(out.top, out.bottom);
    }
    return runs;
}

TEST(RayTrace, RowClaimsHandOutRunsOfFreeRows)
{
    NGL_IMAGE_INFO view = ViewOfSize(16, 10);
    DrawContext context = MakeAttached(0x1A, &view);
    NGL_DRAW_CONTEXT *c = context.get();
    using Runs = std::vector<std::pair<int32_t, int32_t>>;

    ASSERT_EQ(c->BeginRowClaims(c, nullptr), 0);
    NGL_RECT out = {};
    EXPECT_EQ(c->ClaimRows(c, &out, 4, -1), 4);
    EXPECT_EQ(out.left, 0);
    EXPECT_EQ(out.right, 15);
    EXPECT_EQ(ClaimAll(c, 4, -1), (Runs{{4, 7}, {8, 9}}));
    EXPECT_EQ(c->ClaimRows(c, &out, 4, -1), 0);

    // Reserve 0 still hands out the bottom row; reserve 1 keeps it back.
    ASSERT_EQ(c->BeginRowClaims(c, nullptr), 0);
    EXPECT_EQ(c->ClaimRows(c, &out, 9, 0), 9);
    EXPECT_EQ(c->ClaimRows(c, &out, 4, 1), 0);
    EXPECT_EQ(c->claimPosition, 9) << "giving up keeps the position";
    EXPECT_EQ(c->ClaimRows(c, &out, 4, 0), 1);
    EXPECT_EQ(out.top, 9);

    // Rows claimed elsewhere end a run; no maximum takes every free row.
    ASSERT_EQ(c->BeginRowClaims(c, nullptr), 0);
    c->claimTable[2] = 1;
    c->claimTable[3] = 1;
    EXPECT_EQ(ClaimAll(c, 0, -1), (Runs{{0, 1}, {4, 9}}));

    // A band inside the clip: its rows from the table's first word.
    const NGL_RECT band = {2, 3, 40, 6};
    ASSERT_EQ(c->BeginRowClaims(c, &band), 0);
    EXPECT_EQ(c->claimBand.right, 15);
    EXPECT_EQ(c->claimTable[4], 1u) << "words past the band are not cleared";
    EXPECT_EQ(c->ClaimRows(c, &out, 0, -1), 4);
    EXPECT_EQ(out.left, 2);
    EXPECT_EQ(out.top, 3);
    EXPECT_EQ(out.bottom, 6);
    // A band of no rows clears nothing and hands out nothing.
    const NGL_RECT none = {0, 7, 15, 4};
    ASSERT_EQ(c->BeginRowClaims(c, &none), 0);
    EXPECT_EQ(c->ClaimRows(c, &out, 0, -1), 0);

    DrawContext detached = MakeAttached(0x1A, nullptr);
    EXPECT_EQ(detached->BeginRowClaims(detached.get(), nullptr), 1);
    EXPECT_EQ(detached->ClaimRows(detached.get(), &out, 4, -1), 0);
}

TEST(RayTrace, ThreadsClaimEveryRowOnce)
{
    NGL_IMAGE_INFO view = ViewOfSize(8, 400);
    DrawContext context = MakeAttached(0x1A, &view);
    NGL_DRAW_CONTEXT *c = context.get();
    ASSERT_EQ(c->BeginRowClaims(c, nullptr), 0);
    std::vector<std::atomic<int>> owners(400);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([c, &owners] {
            try
            {
                NGL_RECT out;
                while (nglClaimRows(c, &out, 3, -1) > 0)
                    for (int32_t row = out.top; row <= out.bottom; ++row)
                        ++owners[size_t(row)];
            }
            catch (...)
            {
            }
        });
    for (auto &t : threads)
        t.join();
    int wrong = 0;
    for (auto &o : owners)
        wrong += o.load() != 1;
    EXPECT_EQ(wrong, 0);
}

TEST(RayTrace, AbortAndStatusWords)
{
    NGL_IMAGE_INFO view = ViewOfSize(16, 10);
    DrawContext context = MakeAttached(0x1A, &view);
    NGL_DRAW_CONTEXT *c = context.get();
    std::thread([c] { c->AbortRendering(c); }).join();
    EXPECT_EQ(c->abortWord, 1u);
    c->renderStatus = 1234;
    uint32_t status = 0;
    EXPECT_EQ(c->GetRenderStatus(c, &status), 0);
    EXPECT_EQ(status, 1234u);
    EXPECT_EQ(c->GetRenderStatus(c, nullptr), 1);
}

} // namespace

namespace {

// A 32-bit target with its own pixels.
struct Target
{
    std::vector<uint32_t> pixels;
    NGL_IMAGE_INFO view;
    Target(int32_t width, int32_t height) : pixels(size_t(width) * size_t(height), 0xDEADBEEFu)
    {
        view = ViewOfSize(width, height);
        view.pixels = reinterpret_cast<uint8_t *>(pixels.data());
    }
    uint32_t At(int32_t x, int32_t y) const { return pixels[size_t(y) * size_t(view.width) + size_t(x)]; }
};

// Unlit quads the eye rays see: a back quad, a smaller nearer one, and a
// one-sided quad in front whose normals face away from the eye.
class RayTracedScene : public testing::Test
{
protected:
    void SetUp() override
    {
        saved_ = nglGetProcessorType();
        SetProcessorWord(0x1A);
        heap_ = nslStackHeapCreate(0, 0, 0);
        oneSided_.flags = N3D_SURFACE_ONE_SIDED;
        Paint(back_, backPairs_, 0, 0x00102030u, &plain_);
        Paint(front_, frontPairs_, 0, 0x00405060u, &plain_);
        Paint(away_, awayPairs_, 0, 0x00FFFFFFu, &oneSided_);
        awayNormals_.assign(size_t(away_.record.vertexCount) * 4, 0.0f);
        for (size_t i = 2; i < awayNormals_.size(); i += 4)
            awayNormals_[i] = 1.0f;
        away_.record.normals = awayNormals_.data();
    }
    void TearDown() override
    {
        nslStackHeapDestroy(heap_);
        SetProcessorWord(saved_);
    }
    DrawContext Attached(Target &target, bool scene = true)
    {
        DrawContext c(nglCreateDrawContext());
        EXPECT_EQ(c->AttachTarget(c.get(), &target.view, nullptr, nullptr, nullptr), 0);
        if (scene)
            Scene(c.get());
        return c;
    }
    void Scene(NGL_DRAW_CONTEXT *c)
    {
        NGL_PREPARED_PRIMITIVE *objects[3] = {&back_.record, &front_.record, &away_.record};
        ASSERT_EQ(c->SetRayTracingGeometry(c, heap_, objects, 3, objects, 3, objects, 1), 0);
    }
    uint32_t saved_ = 0;
    NSLSTACKHEAP heap_ = nullptr;
    N3D_SURFACE_ATTRIBUTE plain_{}, oneSided_{};
    TestMesh back_{FacingQuad(-2, -1.5f, 2, 1.5f, 10)};
    TestMesh front_{FacingQuad(-0.5f, -0.5f, 0.5f, 0.5f, 5)};
    TestMesh away_{FacingQuad(0.3f, -1, 1.5f, 1, 3)};
    std::vector<NGL_COLOR_PAIR> backPairs_, frontPairs_, awayPairs_;
    std::vector<float> awayNormals_;
};

TEST_F(RayTracedScene, EyeRaysShowTheNearestSurface)
{
    Target target(32, 24);
    DrawContext context = Attached(target);
    NGL_DRAW_CONTEXT *c = context.get();
    ASSERT_EQ(c->BeginRowClaims(c, nullptr), 0);
    ASSERT_EQ(c->RenderRayTraced(c, nullptr), 0);
    uint32_t status = 0;
    c->GetRenderStatus(c, &status);
    EXPECT_EQ(status, 32u * 24u);
    // Pixel x sees X = (x - 16) z / 32 at depth z.
    EXPECT_EQ(target.At(16, 12), 0xFF405060u) << "the nearer quad";
    EXPECT_EQ(target.At(12, 12), 0xFF102030u) << "the back quad";
    EXPECT_EQ(target.At(2, 12), 0u) << "nothing";
    EXPECT_EQ(target.At(16, 1), 0u);
    EXPECT_EQ(target.At(21, 12), 0xFF102030u) << "through the one-sided quad seen from behind";
    EXPECT_EQ(target.At(28, 12), 0u) << "through it to nothing";
    // Rendering again finds every row claimed.
    target.pixels.assign(target.pixels.size(), 7u);
    ASSERT_EQ(c->RenderRayTraced(c, nullptr), 0);
    c->GetRenderStatus(c, &status);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(target.At(16, 12), 7u);
}

TEST_F(RayTracedScene, FourCopiesRenderEveryRowOnceAndMatchOneThread)
{
    Target single(48, 40), shared(48, 40);
    DrawContext one = Attached(single);
    ASSERT_EQ(one->BeginRowClaims(one.get(), nullptr), 0);
    ASSERT_EQ(one->RenderRayTraced(one.get(), nullptr), 0);

    DrawContext source = Attached(shared);
    ASSERT_EQ(source->BeginRowClaims(source.get(), nullptr), 0);
    std::vector<DrawContext> copies;
    for (int i = 0; i < 4; ++i)
    {
        copies.emplace_back(nglCreateDrawContext());
        NGL_DRAW_CONTEXT *c = copies.back().get();
        ASSERT_EQ(c->CopyStateFrom(c, source.get(), nullptr), 0);
        Scene(c);
    }
    // Each copy renders on a thread of its own; a copy that throws keeps
    // the result -1, which the checks below refuse.
    std::vector<int32_t> results;
    auto renderOnFourThreads = [&] {
        results.assign(4, -1);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&, i] {
                try
                {
                    results[size_t(i)] = copies[size_t(i)]->RenderRayTraced(copies[size_t(i)].get(), source.get());
                }
                catch (...)
                {
                }
            });
        for (auto &t : threads)
            t.join();
    };
    renderOnFourThreads();
    uint32_t total = 0;
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(results[size_t(i)], 0);
        uint32_t status = 0;
        copies[size_t(i)]->GetRenderStatus(copies[size_t(i)].get(), &status);
        total += status;
    }
    EXPECT_EQ(total, 48u * 40u) << "every pixel rendered by exactly one copy";
    EXPECT_EQ(shared.pixels, single.pixels);

    // The row-owner map: the claims are made inside RenderRayTraced, so each
    // copy draws a second frame into a target of its own filled with a marker
    // no rendered pixel takes (rendered pixels are 0 or opaque).  A row a copy
    // rendered holds no marker there; every row must have exactly one owner,
    // no row be left half drawn, and the rows put together give the
    // one-thread image.
    const uint32_t marker = 0x00C0FFEEu;
    ASSERT_EQ(std::count(single.pixels.begin(), single.pixels.end(), marker), 0);
    std::vector<Target> own;
    own.reserve(4);
    for (int i = 0; i < 4; ++i)
    {
        own.emplace_back(48, 40);
        std::fill(own.back().pixels.begin(), own.back().pixels.end(), marker);
    }
    ASSERT_EQ(source->BeginRowClaims(source.get(), nullptr), 0);
    for (int i = 0; i < 4; ++i)
    {
        NGL_DRAW_CONTEXT *c = copies[size_t(i)].get();
        ASSERT_EQ(c->AttachTarget(c, &own[size_t(i)].view, nullptr, nullptr, source->GetViewport(source.get())), 0);
        Scene(c);
    }
    renderOnFourThreads();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(results[size_t(i)], 0) << i;
    std::vector<int> owner(40, -1), owners(40, 0);
    std::vector<uint32_t> joined(single.pixels.size(), marker);
    for (int i = 0; i < 4; ++i)
        for (int32_t y = 0; y < 40; ++y)
        {
            const auto row = own[size_t(i)].pixels.begin() + y * 48;
            const auto marked = std::count(row, row + 48, marker);
            EXPECT_TRUE(marked == 0 || marked == 48) << "copy " << i << " left row " << y << " half drawn";
            if (marked == 48)
                continue;
            owner[size_t(y)] = i;
            ++owners[size_t(y)];
            std::copy(row, row + 48, joined.begin() + y * 48);
        }
    for (int32_t y = 0; y < 40; ++y)
        EXPECT_EQ(owners[size_t(y)], 1) << "row " << y << ", last owner copy " << owner[size_t(y)];
    EXPECT_EQ(joined, single.pixels);
}

TEST_F(RayTracedScene, NoClaimTableAndAbortFromAnotherThread)
{
    Target target(8, 8);
    DrawContext detached(nglCreateDrawContext());
    EXPECT_EQ(detached->RenderRayTraced(detached.get(), nullptr), 1);
    SetProcessorWord(0x02);
    DrawContext x87 = Attached(target, false);
    EXPECT_EQ(x87->RenderRayTraced(x87.get(), nullptr), 1);
    SetProcessorWord(0x1A);

    // On a loaded machine the whole picture can be done before the abort
    // arrives; such a round proves nothing and is run again.
    for (int nRound = 0; nRound < 20; ++nRound)
    {
        Target big(256, 256);
        DrawContext context = Attached(big);
        NGL_DRAW_CONTEXT *c = context.get();
        ASSERT_EQ(c->BeginRowClaims(c, nullptr), 0);
        std::atomic<int32_t> result{-1};
        std::thread render([&] {
            try
            {
                result = c->RenderRayTraced(c, nullptr);
            }
            catch (...)
            {}
        });
        uint32_t status = 0;
        while (result.load() == -1 && (c->GetRenderStatus(c, &status), status == 0))
            std::this_thread::yield();
        std::thread([c] { c->AbortRendering(c); }).join();
        render.join();
        uint32_t finalStatus = 0;
        c->GetRenderStatus(c, &finalStatus);
        if (result.load() == 0 && finalStatus == 256u * 256u)
            continue;
        ASSERT_LT(status, 256u * 256u);
        EXPECT_EQ(result.load(), 2);
        EXPECT_EQ(c->abortWord, 0u);
        EXPECT_LT(finalStatus, 256u * 256u);
        return;
    }
    FAIL() << "every round was done before its abort arrived";
}

} // namespace

namespace {

// Whole frames through the rendering slot: a 64 x 48 view (centre 32, 24,
// scale 64), so pixel x sees X = (x - 32) z / 64 at depth z.
class RayTracedFrame : public testing::Test
{
protected:
    void SetUp() override
    {
        saved_ = nglGetProcessorType();
        SetProcessorWord(0x1A);
        heap_ = nslStackHeapCreate(0, 0, 0);
        context_.reset(nglCreateDrawContext());
        ASSERT_EQ(context_->AttachTarget(context_.get(), &target_.view, nullptr, nullptr, nullptr), 0);
    }
    void TearDown() override
    {
        context_.reset();
        nslStackHeapDestroy(heap_);
        SetProcessorWord(saved_);
    }
    void Render(uint32_t rayFlags, std::vector<NGL_PREPARED_PRIMITIVE *> casters,
                std::vector<NGL_PREPARED_PRIMITIVE *> reflectors)
    {
        NGL_DRAW_CONTEXT *c = context_.get();
        const NGL_RAY_CAST_PARAMETERS parameters = {rayFlags, 100.0f, 100.0f, 2, 0, 0};
        ASSERT_EQ(c->SetRayCastParameters(c, &parameters), 0);
        ASSERT_EQ(c->SetRayTracingGeometry(c, heap_, casters.data(), uint32_t(casters.size()), reflectors.data(),
                                           uint32_t(reflectors.size()), nullptr, 0),
                  0);
        ASSERT_EQ(c->BeginRowClaims(c, nullptr), 0);
        ASSERT_EQ(c->RenderRayTraced(c, nullptr), 0);
    }
    uint32_t saved_ = 0;
    NSLSTACKHEAP heap_ = nullptr;
    Target target_{64, 48};
    DrawContext context_;
};

// A lit plane at depth 20, a quad at depth 10 over x, y in [-1, 1], light
// travelling along (0.6, 0, 0.8): the shadow covers X 6.5 .. 8.5 on the
// plane, pixels 53 to 59 of the middle row.
class RayTracedShadow : public RayTracedFrame
{
protected:
    void SetUp() override
    {
        RayTracedFrame::SetUp();
        lit_.flags = 0x01 | N3D_SURFACE_SHADOWS;
        lit_.diffuse = 256;
        Paint(plane_, planePairs_, 0, 0x00FFFFFFu, &lit_);
        Paint(quad_, quadPairs_, 0, 0x00FF0000u, &plain_);
        const NGL_LIGHT_ENTRY light = Directional(0.6f, 0, 0.8f, 255, 255, 255);
        ASSERT_EQ(context_->SetLights(context_.get(), 0, 1, &light), 0);
    }
    // The quad casts, both reflect (the eye rays' list).
    void RenderShadow(uint32_t rayFlags) { Render(rayFlags, {&quad_.record}, {&plane_.record, &quad_.record}); }
    N3D_SURFACE_ATTRIBUTE lit_{}, plain_{};
    TestMesh plane_{FacingQuad(-10, -10, 10, 10, 20)}, quad_{FacingQuad(-1, -1, 1, 1, 10)};
    std::vector<NGL_COLOR_PAIR> planePairs_, quadPairs_;
};

TEST_F(RayTracedShadow, AQuadsShadowLiesWhereTheLightProjectsIt)
{
    RenderShadow(0x01);
    const uint32_t sunny = target_.At(45, 24);
    EXPECT_NE(sunny & 0xFFFFFF, 0u);
    EXPECT_EQ(target_.At(32, 24), 0xFFFF0000u) << "the quad itself";
    int first = -1, last = -1;
    for (int x = 40; x < 64; ++x)
        if (target_.At(x, 24) != sunny)
        {
            if (first < 0)
                first = x;
            last = x;
        }
    EXPECT_EQ(first, 53);
    EXPECT_EQ(last, 59);
    EXPECT_LT(target_.At(56, 24) & 0xFF, sunny & 0xFF);
    // Without shadow rays the plane is evenly lit.
    target_.pixels.assign(target_.pixels.size(), 0);
    RenderShadow(0x00);
    EXPECT_EQ(target_.At(56, 24), target_.At(45, 24));
}

// The shadow scene rendered by a copy of the context: the copy takes the
// ray settings and packets of its own, so it renders the same frame after
// the source's scene is emptied, and gives its packets back when attached
// again.
TEST_F(RayTracedShadow, ACopyCastsTheSourcesShadowsFromPacketsOfItsOwn)
{
    RenderShadow(0x01);
    NGL_DRAW_CONTEXT *s = context_.get();
    const std::vector<uint32_t> frame = target_.pixels;
    ASSERT_NE(target_.At(56, 24), target_.At(45, 24)) << "the shadow is there";

    DrawContext copy(nglCreateDrawContext());
    NGL_DRAW_CONTEXT *c = copy.get();
    ASSERT_EQ(c->CopyStateFrom(c, s, nullptr), 0);
    EXPECT_EQ(c->rayParameters.rayFlags, s->rayParameters.rayFlags);
    EXPECT_EQ(c->rayParameters.shadowRayLength, 100.0f);
    EXPECT_EQ(c->rayParameters.rayDepth, 2u);
    EXPECT_EQ(c->surfaceFlagMask, s->surfaceFlagMask);
    ASSERT_EQ(c->allCasterCount, 1u);
    ASSERT_EQ(c->allReflectorCount, 2u);
    ASSERT_NE(c->allCasters, s->allCasters);
    EXPECT_EQ(std::memcmp(c->allCasters, s->allCasters, sizeof(NGL_SPHERE_PACKET)), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c->allReflectors) % 16, 0u);
    ASSERT_EQ(c->casterPacketCount, 1u);
    EXPECT_EQ(c->casterPackets[0], c->allCasters);

    ASSERT_EQ(s->SetRayTracingGeometry(s, heap_, nullptr, 0, nullptr, 0, nullptr, 0), 0);
    ASSERT_EQ(s->BeginRowClaims(s, nullptr), 0);
    target_.pixels.assign(target_.pixels.size(), 0);
    ASSERT_EQ(c->RenderRayTraced(c, s), 0);
    EXPECT_EQ(target_.pixels, frame);

    ASSERT_EQ(c->AttachTarget(c, &target_.view, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(c->casterCopy, nullptr);
    EXPECT_EQ(c->reflectorCopy, nullptr);
    EXPECT_EQ(c->allCasters, nullptr);
    EXPECT_EQ(c->allReflectorCount, 0u);
}

// The scene's lists live on the caller's stack heap, which may be gone by
// the next attach: attaching only forgets them.
TEST_F(RayTracedFrame, AttachingAgainAfterTheScenesStackHeapIsGone)
{
    N3D_SURFACE_ATTRIBUTE plain{};
    TestMesh quad(FacingQuad(-1, -1, 1, 1, 10));
    std::vector<NGL_COLOR_PAIR> pairs;
    Paint(quad, pairs, 0, 0x00FF0000u, &plain);
    NGL_PREPARED_PRIMITIVE *objects[1] = {&quad.record};
    NGL_DRAW_CONTEXT *c = context_.get();
    NSLSTACKHEAP scratch = nslStackHeapCreate(0, 0, 0);
    ASSERT_NE(scratch, nullptr);
    ASSERT_EQ(c->SetRayTracingGeometry(c, scratch, objects, 1, objects, 1, objects, 1), 0);
    ASSERT_NE(c->casterPackets, nullptr);
    nslStackHeapDestroy(scratch);
    EXPECT_EQ(c->AttachTarget(c, &target_.view, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(c->casterPackets, nullptr);
    EXPECT_EQ(c->reflectorPackets, nullptr);
    EXPECT_EQ(c->environment, nullptr);
    EXPECT_EQ(c->casterPacketCount + c->reflectorPacketCount + c->environmentCount, 0u);
}

TEST_F(RayTracedFrame, AMirrorPlaneShowsAColouredQuad)
{
    // A mirror at depth 20 and a quad at depth 10 over X 6 .. 9, out of the
    // eye's view: mirror points X 4 .. 6 (pixels 45 to 51) show it.
    N3D_SURFACE_ATTRIBUTE mirror{}, plain{};
    mirror.flags = 0x01 | N3D_SURFACE_REFLECTION;
    mirror.reflectivity = 256;
    TestMesh plane(FacingQuad(-10, -10, 10, 10, 20)), quad(FacingQuad(6, -1, 9, 1, 10));
    std::vector<NGL_COLOR_PAIR> planePairs, quadPairs;
    Paint(plane, planePairs, 0, 0, &mirror);
    Paint(quad, quadPairs, 0, 0x0000C0FFu, &plain);
    Render(0x10, {}, {&plane.record, &quad.record});
    EXPECT_EQ(target_.At(48, 24), 0xFF00C0FFu);
    EXPECT_EQ(target_.At(46, 24), 0xFF00C0FFu);
    EXPECT_EQ(target_.At(40, 24), 0xFF000000u) << "nothing mirrored there";
    EXPECT_EQ(target_.At(56, 24), 0xFF000000u);
    // Reflection not allowed by the ray settings: the mirror's own colour.
    target_.pixels.assign(target_.pixels.size(), 0);
    Render(0x00, {}, {&plane.record, &quad.record});
    EXPECT_EQ(target_.At(48, 24), 0xFF000000u);
}

} // namespace

namespace {

// A tent of two faces with unit normals (-0.6, 0, -0.8) and (0.6, 0, -0.8)
// (ridge at depth 9) under a white light travelling along (0.6, 0, 0.8):
// with diffuse 1.0 and no ambient light, I = |D . round(-256 n)| >> 6, the
// light L = 255 I >> 10 and the colour 255 L >> 8: 254 on the face toward
// the light, 70 on the other.
TEST_F(RayTracedFrame, ALitConvexMeshMatchesTheClosedForm)
{
    N3D_SURFACE_ATTRIBUTE lit{};
    lit.flags = 0x01;
    lit.diffuse = 256;
    std::vector<std::array<float, 9>> faces = {{0, -3, 9, -3, -3, 11.25f, -3, 3, 11.25f},
                                               {0, -3, 9, -3, 3, 11.25f, 0, 3, 9},
                                               {0, -3, 9, 0, 3, 9, 3, 3, 11.25f},
                                               {0, -3, 9, 3, 3, 11.25f, 3, -3, 11.25f}};
    TestMesh tent(faces);
    std::vector<NGL_COLOR_PAIR> pairs;
    Paint(tent, pairs, 0, 0x00FFFFFFu, &lit);
    const NGL_LIGHT_ENTRY light = Directional(0.6f, 0, 0.8f, 255, 255, 255);
    NGL_DRAW_CONTEXT *c = context_.get();
    ASSERT_EQ(c->SetLights(c, 0, 1, &light), 0);
    Render(0x00, {}, {&tent.record});
    for (int x : {20, 24, 28})
        EXPECT_EQ(target_.At(x, 24), 0xFFFEFEFEu) << x;
    for (int x : {36, 40, 44})
        EXPECT_EQ(target_.At(x, 24), 0xFF464646u) << x;
    EXPECT_EQ(target_.At(2, 24), 0u) << "beside the tent";
}

} // namespace
