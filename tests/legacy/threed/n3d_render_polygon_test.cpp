// The polygon renderer: its set-up, the three draw forms over the render
// threads, the band split, shadow collection and the start of its threads.
#include "legacy/threed/n3d_render_polygon.h"

#include "tests/legacy/threed/n3d_render_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kBackground = kRenderBackground;

typedef RenderFrame Frame;

// Two triangles crossing in depth and a quad behind both, in view space.
// No edge lies on a pixel row: the drawing context takes a row whose
// centre an edge passes exactly at the top of a band.
std::vector<uint32_t> DrawScene(int32_t mode, bool parallel, int32_t bandHeight, int32_t width = 96,
                                int32_t height = 80)
{
    Frame frame(width, height);
    N3DRenderPolygon renderer;
    const float screen[3] = {width / 2.0f, height / 2.0f, 100.0f};
    EXPECT_EQ(renderer.Initialize(frame.target.get(), nullptr, frame.zBuffer.get(), screen, 0x100000, 4096, mode), 0);
    const N3D_SURFACE_ATTRIBUTE red = FlatSurface(0xFF0000), green = FlatSurface(0x00FF00),
                                blue = FlatSurface(0x0000FF);
    MeshRecord a(&red, {-40, -30, 100, 40, -20, 140, -10, 35, 120}, {0, 1, 2});
    MeshRecord b(&green, {-35, 30, 140, 30, -35, 100, 40, 30, 120}, {0, 1, 2});
    MeshRecord c(&blue, {-60, -50.3f, 200, 60, -50.3f, 200, 60, 50.3f, 200, -60, 50.3f, 200}, {0, 1, 2, 0, 2, 3});
    for (const MeshRecord *p : {&a, &b, &c})
        renderer.AddPrimitive(p->words.data(), nullptr, 0, 0, nullptr);
    renderer.RenderLists();
    EXPECT_EQ(renderer.Draw(nullptr, parallel, bandHeight), 0);
    renderer.ResetLists();
    return frame.Pixels();
}

int g_rayGeometryCalls = 0;

int32_t CountRayGeometry(NGL_DRAW_CONTEXT *, NSLSTACKHEAP, void *, uint32_t, void *, uint32_t, void *, uint32_t)
{
    ++g_rayGeometryCalls;
    return 0;
}

// A preparation that keeps every entry for both shadow lists.
NGL_PREPARED_PRIMITIVE *PrepareCasting(NGL_DRAW_CONTEXT *pContext, NSLSTACKHEAP heap, const uint32_t *pPrimitive,
                                       uint32_t *pOutFlags)
{
    *pOutFlags = 0;
    return pContext->PreparePrimitive(pContext, heap, pPrimitive);
}

std::atomic<int> g_starts{0};
int g_failFirst = 0;
N3DRenderPolygon::ThreadStarter g_pfnDefaultStarter = nullptr;

void *FailingStarter(unsigned long(__stdcall *)(void *), void *, uint32_t *pId)
{
    ++g_starts;
    *pId = 0;
    return nullptr;
}

void *FailFirstStarter(unsigned long(__stdcall *pfnRoutine)(void *), void *pArgument, uint32_t *pId)
{
    if (g_starts++ < g_failFirst)
        return nullptr;
    return g_pfnDefaultStarter(pfnRoutine, pArgument, pId);
}

} // namespace

TEST(N3DRenderPolygonTest, SecondInitializeOnlyRetargets)
{
    Frame frame(32, 24), other(16, 8);
    N3DRenderPolygon renderer;
    const float screen[3] = {16, 12, 100};
    ASSERT_EQ(renderer.Initialize(frame.target.get(), nullptr, nullptr, screen, 0x20000, 64, 2), 0);
    EXPECT_EQ(renderer.GetThreadCount(), 2u);
    NGL_DRAW_CONTEXT *pContext = renderer.GetContext();
    ASSERT_EQ(renderer.Initialize(other.target.get(), nullptr, nullptr, screen, 0x1000, 8, 1), 0);
    EXPECT_EQ(renderer.GetContext(), pContext);
    EXPECT_EQ(renderer.GetThreadMode(), 2);
    EXPECT_EQ(renderer.GetThreadCount(), 2u);
    EXPECT_EQ(renderer.GetStackHeapSize(), 0x20000u);
    EXPECT_EQ(renderer.GetList(0).capacity, 64u);
    EXPECT_EQ(renderer.GetClipRect().right, 15);
    EXPECT_EQ(renderer.GetClipRect().bottom, 7);

    renderer.Release();
    EXPECT_EQ(renderer.GetContext(), nullptr);
    EXPECT_EQ(renderer.GetThreadCount(), 0u);
    EXPECT_EQ(renderer.GetThreadMode(), 1);
    EXPECT_EQ(renderer.CancelDrawing(), 1);
}

TEST(N3DRenderPolygonTest, InitializeNeedsATargetOrClipAndAScreen)
{
    N3DRenderPolygon renderer;
    const float screen[3] = {16, 12, 100};
    EXPECT_EQ(renderer.Initialize(nullptr, nullptr, nullptr, screen, 0x10000, 16, 1), 3);
    // With a rectangle and no target the rectangle is kept; the context
    // refuses to attach nothing.
    const NGL_RECT clip = {2, 3, 20, 30};
    EXPECT_EQ(renderer.Initialize(nullptr, &clip, nullptr, screen, 0x10000, 16, 1), 1);
    EXPECT_EQ(renderer.GetClipRect().left, 2);
    EXPECT_EQ(renderer.GetClipRect().bottom, 30);
    Frame frame(8, 8);
    EXPECT_EQ(renderer.Initialize(frame.target.get(), nullptr, nullptr, nullptr, 0x10000, 16, 1), 3);
    EXPECT_EQ(renderer.GetClipRect().right, 7);
    EXPECT_EQ(renderer.Draw(nullptr, false, 0), 0);
}

TEST(N3DRenderPolygonTest, EveryThreadModeAndDrawFormGivesTheSameBytes)
{
    const std::vector<uint32_t> reference = DrawScene(1, false, 0);
    int drawn = 0;
    for (uint32_t pixel : reference)
        drawn += pixel != kBackground;
    ASSERT_GT(drawn, 1000);
    for (int32_t mode : {1, 2, 0})
        for (int32_t bandHeight : {0, 8})
        {
            const std::vector<uint32_t> got = DrawScene(mode, false, bandHeight);
            for (size_t i = 0; i < got.size(); ++i)
                if (got[i] != reference[i])
                    ADD_FAILURE() << "mode " << mode << " band " << bandHeight << " at " << i % 96 << "," << i / 96
                                  << std::hex << " " << got[i] << " vs " << reference[i];
        }
    // Bands of 1, 3 and 7 rows start on rows that the edges cross between
    // samples, and 7 does not divide the height: every seam cuts edges.  A
    // band walks each edge from the polygon's own vertices, so it gives the
    // whole target's bytes.
    for (int32_t mode : {2, 0})
        for (int32_t bandHeight : {1, 3, 7})
        {
            const std::vector<uint32_t> got = DrawScene(mode, false, bandHeight);
            int differing = 0;
            for (size_t i = 0; i < got.size(); ++i)
                if (got[i] != reference[i] && ++differing <= 4)
                    ADD_FAILURE() << "mode " << mode << " band " << bandHeight << " at " << i % 96 << "," << i / 96
                                  << std::hex << " " << got[i] << " vs " << reference[i];
            EXPECT_EQ(differing, 0) << "mode " << mode << " band " << bandHeight;
        }
}

TEST(N3DRenderPolygonTest, PartsCoverAtLeast4096PixelsAndBandsAreHandedOut)
{
    struct Case
    {
        int32_t width, height, bandHeight;
        uint32_t parts, bands;
    } cases[] = {
        {64, 64, 0, 1, 0},    // 64 rows a part: one part, drawn by the caller
        {64, 64, 8, 1, 8},    // 64 / 1 > 8: bands
        {640, 480, 8, 0, 60}, // 6 rows a part, 2 parts of 240 rows: 60 bands of 8
        {640, 480, 0, 2, 0},  // the static split over both threads
        {8000, 3, 0, 2, 0},   // one row a part, at most the threads
    };
    for (const Case &c : cases)
    {
        Frame frame(c.width, c.height);
        N3DRenderPolygon renderer;
        const float screen[3] = {c.width / 2.0f, c.height / 2.0f, 100.0f};
        ASSERT_EQ(renderer.Initialize(frame.target.get(), nullptr, nullptr, screen, 0x10000, 16, 2), 0);
        ASSERT_EQ(renderer.Draw(nullptr, false, c.bandHeight), 0);
        if (c.bands != 0)
            EXPECT_EQ(renderer.GetBandsHandedOut(), c.bands) << c.width << " x " << c.height;
        else
            EXPECT_EQ(renderer.GetStaticParts(), c.parts) << c.width << " x " << c.height;
    }
}

TEST(N3DRenderPolygonTest, ShadowListsOnlyWithShadowCollection)
{
    Frame frame(32, 32);
    N3DRenderPolygon renderer;
    const float screen[3] = {16, 16, 100};
    ASSERT_EQ(renderer.Initialize(frame.target.get(), nullptr, nullptr, screen, 0x10000, 16, 1), 0);
    NGL_DRAW_CONTEXT *pContext = renderer.GetContext();
    pContext->SetRayTracingGeometry = &CountRayGeometry;
    pContext->PreparePrimitiveEx = &PrepareCasting;
    const N3D_SURFACE_ATTRIBUTE red = FlatSurface(0xFF0000);
    MeshRecord mesh(&red, {-10, -10, 100, 10, -10, 100, 0, 10, 100}, {0, 1, 2});
    struct Case
    {
        uint32_t shadowWord, renderFlags;
        bool collected;
    } cases[] = {{0, 0x10, false}, {1, 0, false}, {1, 0x10, true}};
    for (const Case &c : cases)
    {
        g_rayGeometryCalls = 0;
        renderer.m_shadow[0] = c.shadowWord;
        pContext->renderFlags = c.renderFlags;
        renderer.AddPrimitive(mesh.words.data(), nullptr, 0, 0, nullptr);
        EXPECT_EQ(renderer.GetList(0).count, 1u);
        EXPECT_EQ(renderer.GetList(1).count != 0, c.collected);
        renderer.RenderLists();
        // RenderLists hands the lists over whenever the shadow word is set.
        EXPECT_EQ(g_rayGeometryCalls, c.shadowWord != 0 ? 1 : 0);
        renderer.ResetLists();
        EXPECT_EQ(g_rayGeometryCalls, c.shadowWord != 0 ? 1 + int(c.collected) : 0);
        EXPECT_EQ(renderer.GetList(0).count, 0u);
    }
}

TEST(N3DRenderPolygonTest, ThreadsThatCannotStartAreDropped)
{
    const std::vector<uint32_t> reference = DrawScene(1, false, 0);
    g_starts = 0;
    N3DRenderPolygon::ThreadStarter pfnOld = N3DRenderPolygon::SetThreadStarter(&FailingStarter);
    g_pfnDefaultStarter = pfnOld;
    {
        Frame frame(96, 80);
        N3DRenderPolygon renderer;
        const float screen[3] = {48, 40, 100};
        ASSERT_EQ(renderer.Initialize(frame.target.get(), nullptr, nullptr, screen, 0x10000, 16, 2), 0);
        EXPECT_EQ(g_starts.load(), 1);
        EXPECT_EQ(renderer.GetThreadCount(), 1u);
        EXPECT_EQ(renderer.Draw(nullptr, false, 8), 0);
    }
    g_starts = 0;
    g_failFirst = 1;
    N3DRenderPolygon::SetThreadStarter(&FailFirstStarter);
    EXPECT_EQ(DrawScene(0, false, 0), reference);
    EXPECT_EQ(DrawScene(2, false, 8), reference);
    N3DRenderPolygon::SetThreadStarter(pfnOld);
}
