// The buffered OpenGL renderer on a live Windows OpenGL context (llvmpipe
// under Wine): the hand-over of flushes with their coalescing, finish,
// target copies and renderer switching, the lifetime of posted replays,
// the detach from another thread, device attachment, CallFunction and the
// start-up entries.  Recording happens on the test's own threads; posts to
// the context are counted by mode.
#include "threed/render/device/k3d_opengl_buffered_renderer.h"

#include "tests/threed_render_device/gl_buffered_support.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_render_context.h"
#include "threed/model/k3d_surface_attribute.h"
#include "threed/render/device/kgl_software_render_device.h"
#include "threed/render/k3d_rendering_shader.h"
#include "threed/render/k3d_software_buffered_renderer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>

using namespace KovaraGL;
using namespace gltest;

namespace {

// The renderer with its flush-procedure allocation made to fail on demand
// and its pending count settable.
class ProbeRenderer : public K3DOpenGLBufferedRenderer
{
public:
    explicit ProbeRenderer(KGLOpenGLContext *pContext) : K3DOpenGLBufferedRenderer(pContext) {}
    bool m_bFailAllocation = false;
    void SetPendingFlushes(int32_t n) { m_nPendingFlushes = n; }

protected:
    FlushProcedure *NewFlushProcedure() override
    {
        return m_bFailAllocation ? nullptr : K3DOpenGLBufferedRenderer::NewFlushProcedure();
    }
};

// The suite's own context, with GLSL or on the fixed-function path.
template <bool bShader> class LiveBuffered : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_pContext = new CountingContext(bShader);
        if (s_pContext->Start(nullptr) != 0)
        {
            s_failure = s_pContext->GetFailure() != nullptr ? s_pContext->GetFailure() : "?";
            delete s_pContext;
            s_pContext = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete s_pContext;
        s_pContext = nullptr;
    }
    void SetUp() override
    {
        if (s_pContext == nullptr)
            GTEST_SKIP() << "no OpenGL context: " << s_failure;
    }
    static CountingContext &Context() { return *s_pContext; }
    // Everything posted so far has run.
    static void Drain()
    {
        ASSERT_EQ(0, RunOn(Context(), [] {}));
    }
    static int32_t Switches()
    {
        int32_t n = 0;
        RunOn(Context(), [&] { n = Context().GetCurrentStatistics().renderContextSwitches; });
        return n;
    }
    static K3DRenderContextInterface *Current()
    {
        K3DRenderContextInterface *p = nullptr;
        RunOn(Context(), [&] { p = Context().GetCurrentRenderer(); });
        return p;
    }
    static inline CountingContext *s_pContext = nullptr;
    static inline std::string s_failure;
};

using BufferedRenderer = LiveBuffered<true>;
// Lit meshes by the rendering shader's vertex lighting.
using BufferedRendererFixed = LiveBuffered<false>;

TEST_F(BufferedRenderer, FlushOnTheContextThreadPostsNothingAndFinishDraws)
{
    auto target = MakeImage(formatRGB, 8, 8);
    K3DOpenGLBufferedRenderer r(&Context());
    ASSERT_EQ(0, r.AttachTargetImage(target.get(), nullptr, nullptr));
    int nFlush = -1, nPostsDuring = -1;
    ASSERT_EQ(0, RunOn(Context(), [&] {
                  const int before = Context().Posts(0) + Context().Posts(1);
                  r.FillClearTarget(0xFF204060u, clearTargetColor);
                  nFlush = r.Flush();
                  nPostsDuring = Context().Posts(0) + Context().Posts(1) - before;
              }));
    EXPECT_EQ(0, nFlush);
    EXPECT_EQ(0, nPostsDuring);
    EXPECT_EQ(0u, WordAt(*target, 4, 4) & 0xFFFFFF);
    ASSERT_EQ(0, r.Finish());
    EXPECT_EQ(0x204060u, WordAt(*target, 4, 4) & 0xFFFFFF);
    r.DetachTargetImage();
}

TEST_F(BufferedRenderer, FirstFlushPostsUncountedAndLaterFlushesCoalesce)
{
    auto target = MakeImage(formatRGB, 8, 8);
    ProbeRenderer r(&Context());
    r.AttachTargetImage(target.get(), nullptr, nullptr);

    // Not yet current: posted without counting; the replay takes it to -1.
    r.FillClearTarget(0xFF000000u, clearTargetColor);
    const int async0 = Context().Posts(0);
    EXPECT_EQ(0, r.Flush());
    EXPECT_EQ(async0 + 1, Context().Posts(0));
    Drain();
    EXPECT_EQ(-1, r.GetPendingFlushes());
    EXPECT_EQ(static_cast<K3DRenderContextInterface *>(&r), Current());

    // Current, the count at 0, the thread held: the first flush posts, the
    // second joins it, and the one replay runs two passes.
    r.SetPendingFlushes(0);
    Blocker *pBlocker = new Blocker;
    ASSERT_EQ(0, Context().PostProcedure(pBlocker, K3DRenderDevice::procedureAsync));
    pBlocker->WaitStarted();
    const int async1 = Context().Posts(0);
    // Delayable paint: the fill itself does not flush.
    const int32_t delayable = 0x300;
    r.FillRectangle(0, 0, 4, 8, 0xFFFF0000u, 0, delayable);
    EXPECT_EQ(0, r.Flush());
    r.FillRectangle(4, 0, 4, 8, 0xFF00FF00u, 0, delayable);
    EXPECT_EQ(0, r.Flush());
    EXPECT_EQ(async1 + 1, Context().Posts(0));
    EXPECT_EQ(2, r.GetPendingFlushes());
    pBlocker->Release();
    Drain();
    delete pBlocker;
    EXPECT_EQ(0, r.GetPendingFlushes());
    ASSERT_EQ(0, r.Finish());
    EXPECT_EQ(0xFF0000u, WordAt(*target, 1, 4) & 0xFFFFFF);
    EXPECT_EQ(0x00FF00u, WordAt(*target, 6, 4) & 0xFFFFFF);
    r.DetachTargetImage();
}

TEST_F(BufferedRenderer, FinishWithNothingToDoPostsNothing)
{
    auto target = MakeImage(formatRGB, 8, 8);
    K3DOpenGLBufferedRenderer r(&Context());
    r.AttachTargetImage(target.get(), nullptr, nullptr);
    const int posts = Context().Posts(0) + Context().Posts(1);
    EXPECT_EQ(0, r.Finish());
    EXPECT_EQ(0, r.Flush());
    EXPECT_EQ(posts, Context().Posts(0) + Context().Posts(1));
    // Once something is recorded, Finish waits for its replay.
    r.FillClearTarget(0xFF808080u, clearTargetColor);
    const int sync = Context().Posts(1);
    EXPECT_EQ(0, r.Finish());
    EXPECT_EQ(sync + 1, Context().Posts(1));
    EXPECT_EQ(nullptr, Current());
    r.DetachTargetImage();
}

// A frame that only clears, flushed and then finished at once: the posted
// replay takes the pending clear before it marks the renderer drawn, so a
// Finish that arrives in between must still wait for it and read the
// picture back.  The pause before Finish is varied so that some rounds land
// inside the replay.
TEST_F(BufferedRenderer, FinishRightAfterAFlushOfAClearReadsThePictureBack)
{
    auto target = MakeImage(formatRGB, 128, 96);
    K3DOpenGLBufferedRenderer r(&Context());
    r.AttachTargetImage(target.get(), nullptr, nullptr);
    // Made current once, so that later flushes are counted as a frame's are.
    r.FillClearTarget(0xFF000000u, clearTargetColor);
    ASSERT_EQ(0, r.Finish());
    int missed = 0;
    for (uint32_t round = 1; round <= 300; ++round)
    {
        const uint32_t colour = 0xFF000000u | (round * 0x010305u & 0xFFFFFFu);
        r.FillClearTarget(colour, clearTargetColor);
        ASSERT_EQ(0, r.Flush());
        LARGE_INTEGER start, now, frequency;
        ::QueryPerformanceFrequency(&frequency);
        ::QueryPerformanceCounter(&start);
        const LONGLONG wait = frequency.QuadPart * (round % 60) / 200000; // 0 to 295 us
        do
            ::QueryPerformanceCounter(&now);
        while (now.QuadPart - start.QuadPart < wait);
        ASSERT_EQ(0, r.Finish());
        if ((WordAt(*target, 64, 48) & 0xFFFFFF) != (colour & 0xFFFFFF))
            ++missed;
    }
    EXPECT_EQ(0, missed) << "frames finished before their replay had drawn them";
    r.DetachTargetImage();
}

TEST_F(BufferedRenderer, FlushAllocationFailureAnswers1AndPostsNothing)
{
    auto target = MakeImage(formatRGB, 8, 8);
    ProbeRenderer r(&Context());
    r.AttachTargetImage(target.get(), nullptr, nullptr);
    r.FillClearTarget(0xFF0000FFu, clearTargetColor);
    r.m_bFailAllocation = true;
    const int posts = Context().Posts(0) + Context().Posts(1);
    EXPECT_EQ(1, r.Flush());
    EXPECT_EQ(posts, Context().Posts(0) + Context().Posts(1));
    EXPECT_EQ(0, r.GetPostedProcedures());
    // The recording waits for the next hand-over.
    EXPECT_EQ(0, r.Finish());
    EXPECT_EQ(0x0000FFu, WordAt(*target, 2, 2) & 0xFFFFFF);
    r.DetachTargetImage();
}

TEST_F(BufferedRenderer, DeletedRightAfterAFlushWaitsForItsReplay)
{
    auto target = MakeImage(formatRGB, 8, 8);
    auto *pRenderer = new K3DOpenGLBufferedRenderer(&Context());
    pRenderer->AttachTargetImage(target.get(), nullptr, nullptr);
    pRenderer->FillClearTarget(0xFF112233u, clearTargetColor);
    const int32_t switches = Switches();
    Blocker *pBlocker = new Blocker;
    ASSERT_EQ(0, Context().PostProcedure(pBlocker, K3DRenderDevice::procedureAsync));
    pBlocker->WaitStarted();
    ASSERT_EQ(0, pRenderer->Flush());
    EXPECT_EQ(1, pRenderer->GetPostedProcedures());
    std::atomic<bool> bDeleted(false);
    std::thread deleter([&] {
        delete pRenderer;
        bDeleted = true;
    });
    ::Sleep(100);
    EXPECT_FALSE(bDeleted.load()) << "the destructor did not wait for the queued replay";
    pBlocker->Release();
    deleter.join();
    EXPECT_TRUE(bDeleted.load());
    delete pBlocker;
    // The replay ran (it made the renderer current: one switch), and the
    // destructor then cleared the slot that named it.
    EXPECT_EQ(switches + 1, Switches());
    EXPECT_EQ(nullptr, Current());
}

TEST_F(BufferedRenderer, CopyTargetFromChecksTheSourceAndCopiesTheFinishedPicture)
{
    auto a = MakeImage(formatRGB, 16, 16);
    auto b = MakeImage(formatRGB, 16, 16);
    K3DOpenGLBufferedRenderer source(&Context()), destination(&Context());
    K3DSoftwareBufferedRenderer software;
    EXPECT_EQ(3, destination.CopyTargetFrom(&software, 0, 0, 0, nullptr));
    EXPECT_EQ(3, destination.CopyTargetFrom(nullptr, 0, 0, 0, nullptr));

    source.AttachTargetImage(a.get(), nullptr, nullptr);
    source.FillClearTarget(0xFF000000u, clearTargetColor);
    source.FillRectangle(0, 0, 8, 16, 0xFFC08040u, 0, 0);
    ASSERT_EQ(0, source.Finish());
    destination.AttachTargetImage(b.get(), nullptr, nullptr);
    destination.FillClearTarget(0xFF0000FFu, clearTargetColor);
    const KGLImageRect rect(0, 0, 8, 8);
    ASSERT_EQ(0, destination.CopyTargetFrom(&source, copyTargetImage, 4, 4, &rect));
    ASSERT_EQ(0, destination.Finish());
    EXPECT_EQ(0x0000FFu, WordAt(*b, 1, 1) & 0xFFFFFF);
    EXPECT_EQ(0xC08040u, WordAt(*b, 6, 6) & 0xFFFFFF);
    EXPECT_EQ(0xC08040u, WordAt(*b, 11, 11) & 0xFFFFFF);
    EXPECT_EQ(0x0000FFu, WordAt(*b, 13, 13) & 0xFFFFFF);
    source.DetachTargetImage();
    destination.DetachTargetImage();
}

TEST_F(BufferedRenderer, AReplayAfterAQueuedCopyReappliesEveryParameter)
{
    auto a = MakeImage(formatRGB, 8, 8);
    auto b = MakeImage(formatRGB, 8, 8);
    K3DOpenGLBufferedRenderer source(&Context()), r(&Context());
    source.AttachTargetImage(a.get(), nullptr, nullptr);
    source.FillClearTarget(0xFF000000u, clearTargetColor);
    ASSERT_EQ(0, source.Finish());

    r.AttachTargetImage(b.get(), nullptr, nullptr);
    r.FillClearTarget(0xFF000000u, clearTargetColor);
    const int32_t s0 = Switches();
    r.Flush();
    Drain();
    EXPECT_EQ(s0 + 1, Switches());
    // While current, a stored parameter waits: the replay applies nothing.
    r.SetZClipRange(5.0, 500.0);
    r.FillRectangle(0, 0, 2, 2, 0xFFFFFFFFu, 0, 0);
    r.Flush();
    Drain();
    double zMin = 0, zMax = 0;
    r.Renderer().GetZClipRange(zMin, zMax);
    EXPECT_NE(5.0, zMin);
    EXPECT_EQ(s0 + 1, Switches());
    // The copy runs from the queue after a replay: the context forgets the
    // renderer, and the next replay hands over everything again.
    ASSERT_EQ(0, r.CopyTargetFrom(&source, copyTargetImage, 0, 0, nullptr));
    EXPECT_EQ(nullptr, Current());
    r.FillRectangle(0, 0, 2, 2, 0xFFFFFFFFu, 0, 0);
    r.Flush();
    Drain();
    EXPECT_EQ(s0 + 2, Switches());
    r.Renderer().GetZClipRange(zMin, zMax);
    EXPECT_EQ(5.0, zMin);
    EXPECT_EQ(500.0, zMax);
    r.Finish();
    r.DetachTargetImage();
    source.DetachTargetImage();
}

TEST_F(BufferedRenderer, TwoRenderersAlternatingCountOneSwitchPerChange)
{
    auto a = MakeImage(formatRGB, 8, 8);
    auto b = MakeImage(formatRGB, 8, 8);
    K3DOpenGLBufferedRenderer r1(&Context()), r2(&Context());
    r1.AttachTargetImage(a.get(), nullptr, nullptr);
    r2.AttachTargetImage(b.get(), nullptr, nullptr);
    const int32_t s0 = Switches();
    struct Step
    {
        K3DOpenGLBufferedRenderer *pRenderer;
        uint32_t argb;
        int32_t switches;
    } steps[] = {{&r1, 0xFF100000u, 1}, {&r1, 0xFF200000u, 1}, {&r2, 0xFF000010u, 2},
                 {&r1, 0xFF300000u, 3}, {&r2, 0xFF000020u, 4}, {&r2, 0xFF000030u, 4}};
    for (const Step &step : steps)
    {
        step.pRenderer->FillClearTarget(step.argb, clearTargetColor);
        step.pRenderer->Flush();
        Drain();
        EXPECT_EQ(s0 + step.switches, Switches()) << std::hex << step.argb;
    }
    ASSERT_EQ(0, r1.Finish());
    ASSERT_EQ(0, r2.Finish());
    EXPECT_EQ(0x300000u, WordAt(*a, 3, 3) & 0xFFFFFF);
    EXPECT_EQ(0x000030u, WordAt(*b, 3, 3) & 0xFFFFFF);
    r1.DetachTargetImage();
    r2.DetachTargetImage();
}

TEST_F(BufferedRendererFixed, RecordedOnAWorkerThreadAndFinishedThere)
{
    auto target = MakeImage(formatRGB, 32, 32);
    auto texture = MakeImage(formatRGB, 4, 4, [](int32_t x, int32_t y) {
        return 0xFF000000u | (uint32_t)(x * 60 + 10) << 16 | (uint32_t)(y * 60 + 20) << 8 | 0x30u;
    });
    // A quad facing the camera in the top right corner, lit head-on by a
    // dimmed orange directional light: every vertex gets the rendering
    // shader's one pair, which differs from the material's colour.
    K3DSurfaceAttribute record(shadingMethodGouraud, 0, 0x608040, 0.0f);
    record.nAmbient = 64;
    record.nDiffusion = 192;
    K3DMaterial material(record);
    const K3DLightEntry light = Light(2, 0xFFA040, 0.75f, K3DFloatVector4(0, 0, 0, 0), K3DFloatVector4(0, 0, 1, 0));
    const float z = 200, x0 = (17 - 16) * z / 100, x1 = (31 - 16) * z / 100, y0 = (1 - 16) * z / 100,
                y1 = (15 - 16) * z / 100;
    const K3DFloatVector4 positions[4] = {{x0, y0, z, 0}, {x1, y0, z, 0}, {x1, y1, z, 0}, {x0, y1, z, 0}};
    const K3DFloatVector4 normals[4] = {{0, 0, -1, 0}, {0, 0, -1, 0}, {0, 0, -1, 0}, {0, 0, -1, 0}};
    const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    K3DRenderingShader shader;
    shader.BuildLights(&light, 1);
    Color3D lit[4];
    shader.ShadeVertices(lit, record, normals, positions, nullptr, 4);

    K3DOpenGLBufferedRenderer r(&Context());
    int nFinish = -1;
    std::thread worker([&] {
        r.AttachTargetImage(target.get(), nullptr, nullptr);
        r.SetProjectionScreen(K3DFloatVector(16, 16, 100), 1.0, 1.0);
        r.SetZClipRange(1.0, 10000.0);
        r.SetLightEntries(&light, 1);
        r.FillClearTarget(0xFF000000u, 0);
        r.FillRectangle(0, 0, 16, 16, 0xFF4080C0u, 0, 0);
        PaintAt image(4, 16, 16, paintUnsmoothStretch);
        r.DrawImage(image.param, texture.get(), nullptr);
        r.Flush();
        r.Begin3DRenderer(0, 0);
        r.AddIndexedTriangleList(&material, 0, 2, 4, positions, normals, nullptr, nullptr, indices);
        r.End3DRenderer(0, 0);
        nFinish = r.Finish();
    });
    worker.join();
    EXPECT_EQ(0, nFinish);
    EXPECT_LE(ChannelDistance(lit[0].rgbAdd, WordAt(*target, 24, 8)), 3)
        << std::hex << lit[0].rgbAdd << " " << WordAt(*target, 24, 8);
    EXPECT_NE(0x608040u, WordAt(*target, 24, 8) & 0xFFFFFF);
    EXPECT_EQ(0x4080C0u, WordAt(*target, 8, 8) & 0xFFFFFF);
    for (int32_t y = 16; y < 32; y += 5)
        for (int32_t x = 16; x < 32; x += 5)
            EXPECT_EQ(WordAt(*texture, (x - 16) / 4, (y - 16) / 4) & 0xFFFFFF, WordAt(*target, x, y) & 0xFFFFFF)
                << x << "," << y;
    r.DetachTargetImage();
}

TEST_F(BufferedRenderer, DetachedOffTheThreadAndANewImageAtTheSameAddress)
{
    alignas(KGLSmartImage) unsigned char storage[sizeof(KGLSmartImage)];
    auto makeAt = [&](uint32_t argb) {
        KGLImageInfo info;
        info.format = formatRGB;
        info.depth = 32;
        info.width = 8;
        info.height = 8;
        KGLImageBuffer *p = kglCreateImageBuffer(&info, 0, 0);
        p->sizeFrame[0] = p->sizeFrame[1] = 8;
        for (int32_t y = 0; y < 8; ++y)
            for (int32_t x = 0; x < 8; ++x)
                *reinterpret_cast<uint32_t *>(p->ptrBuffer + y * p->pitchLine + x * 4) = argb;
        return new (storage) KGLSmartImage(p);
    };
    K3DOpenGLBufferedRenderer r(&Context());
    KGLSmartImage *pFirst = makeAt(0);
    r.AttachTargetImage(pFirst, nullptr, nullptr);
    r.FillClearTarget(0xFF00FF00u, clearTargetColor);
    ASSERT_EQ(0, r.Finish());
    // Current again with nothing drawn and nothing recorded, as after a
    // replay that drew nothing: the detach needs no Finish, and the direct
    // renderer still holds the first image as its target.
    ASSERT_EQ(0, RunOn(Context(), [&] { Context().SetCurrentRenderer(&r); }));
    EXPECT_EQ(0x00FF00u, WordAt(*pFirst, 4, 4) & 0xFFFFFF);
    r.DetachTargetImage();
    pFirst->~KGLSmartImage();
    KGLSmartImage *pSecond = makeAt(0);
    ASSERT_EQ(static_cast<void *>(pFirst), static_cast<void *>(pSecond));
    r.AttachTargetImage(pSecond, nullptr, nullptr);
    r.FillClearTarget(0xFFFF00FFu, clearTargetColor);
    r.Flush();
    ASSERT_EQ(0, r.Finish());
    EXPECT_EQ(0xFF00FFu, WordAt(*pSecond, 4, 4) & 0xFFFFFF);
    r.DetachTargetImage();
    pSecond->~KGLSmartImage();
}

TEST_F(BufferedRenderer, CallFunctionRunsOnTheContextThread)
{
    K3DOpenGLBufferedRenderer r(&Context());
    static std::atomic<uint32_t> s_thread;
    s_thread = 0;
    const uint32_t result = r.CallFunction(
        [](uint32_t v) -> uint32_t {
            s_thread = GetCurrentThreadId();
            return v * 3 + 1;
        },
        14);
    EXPECT_EQ(43u, result);
    EXPECT_EQ(Context().GetContextThreadId(), s_thread.load());
    EXPECT_EQ(1u, r.CallFunction(nullptr, 5));
}

TEST_F(BufferedRenderer, AttachRenderDeviceTakesOnlyOpenGLContexts)
{
    K3DOpenGLBufferedRenderer r(nullptr);
    EXPECT_EQ(nullptr, r.GetRenderDevice(0, 0));
    KGLSoftwareRenderDevice software;
    struct Row
    {
        K3DRenderDevice *pDevice;
        int result;
        K3DRenderDevice *pAfter;
    } rows[] = {{&Context(), 0, &Context()}, {&software, 3, &Context()}, {nullptr, 3, &Context()}};
    for (const Row &row : rows)
    {
        EXPECT_EQ(row.result, r.AttachRenderDevice(row.pDevice, 0, 0));
        EXPECT_EQ(row.pAfter, r.GetRenderDevice(0, 0));
    }
    // Capacity with the context: the buffered bits over the context's words.
    uint32_t words[32] = {};
    ASSERT_EQ(0, r.GetRenderingCapacity(words));
    EXPECT_EQ(3u, words[0] & 3u);
    EXPECT_EQ(256u, words[4]);
    EXPECT_EQ((uint32_t)Context().GetMaxTextureSize(), words[5]);
}

TEST_F(BufferedRenderer, TheStartUpEntriesMakeWorkingRenderers)
{
    ASSERT_NE(nullptr, KGLOpenGLContext::m_pChainFirst);
    std::unique_ptr<K3DRenderContextInterface> fromKind(K3DRenderContext::CreateRenderer(3));
    std::unique_ptr<K3DRenderContextInterface> fromContext(Context().CreateBufferedRenderer());
    std::unique_ptr<K3DRenderContextInterface> software(K3DRenderContext::CreateRenderer(2));
    EXPECT_NE(nullptr, KSystem::TypedCast<K3DSoftwareBufferedRenderer>(software.get()));
    for (K3DRenderContextInterface *p : {fromKind.get(), fromContext.get()})
    {
        K3DOpenGLBufferedRenderer *pRenderer = KSystem::TypedCast<K3DOpenGLBufferedRenderer>(p);
        ASSERT_NE(nullptr, pRenderer);
        EXPECT_STREQ("KovaraGL::K3DOpenGLBufferedRenderer", pRenderer->GetClassName());
        auto target = MakeImage(formatRGB, 8, 8);
        p->AttachTargetImage(target.get(), nullptr, nullptr);
        p->FillClearTarget(0xFF345678u, clearTargetColor);
        EXPECT_EQ(0, p->Finish());
        EXPECT_EQ(0x345678u, WordAt(*target, 5, 5) & 0xFFFFFF);
        p->DetachTargetImage();
    }
    EXPECT_EQ(static_cast<K3DRenderDevice *>(&Context()), fromContext->GetRenderDevice(0, 0));
}

// No context is running here: the suites that start one stop it again.
TEST(BufferedRendererWithoutContext, KindThreeIsNullAndFinishFails)
{
    ASSERT_EQ(nullptr, KGLOpenGLContext::m_pChainFirst);
    EXPECT_EQ(nullptr, K3DRenderContext::CreateRenderer(3));
    K3DOpenGLBufferedRenderer r(nullptr);
    auto target = MakeImage(formatRGB, 4, 4);
    r.AttachTargetImage(target.get(), nullptr, nullptr);
    r.FillClearTarget(0xFFFFFFFFu, clearTargetColor);
    EXPECT_EQ(0, r.Flush());
    EXPECT_EQ(1, r.Finish());
    uint32_t words[32] = {};
    ASSERT_EQ(0, r.GetRenderingCapacity(words));
    EXPECT_EQ(3u, words[0]);
    EXPECT_EQ(1u, words[2]);
    r.ClearRecording();
}

} // namespace

// A half-transparent image drawn as a batch item (a quad of two triangles)
// over a solid background, through the OpenGL renderer and the software
// one: the diagonal the triangles share is drawn once, so the quad comes out
// in one colour.
TEST_F(BufferedRenderer, HalfTransparentQuadShowsNoDiagonal)
{
    constexpr int32_t kSize = 64;
    auto image = MakeImage(formatRGB, 4, 4, [](int32_t, int32_t) { return 0xFFC08040u; });
    K3DOpenGLBufferedRenderer gl(&Context());
    K3DSoftwareBufferedRenderer software;
    for (K3DRenderContextInterface *pRenderer :
         {static_cast<K3DRenderContextInterface *>(&gl), static_cast<K3DRenderContextInterface *>(&software)})
    {
        const char *pszName = pRenderer == &gl ? "OpenGL" : "software";
        auto target = MakeImage(formatRGB, kSize, kSize);
        auto depth = MakeImage(formatZ, kSize, kSize);
        ASSERT_EQ(0, pRenderer->AttachTargetImage(target.get(), depth.get(), nullptr)) << pszName;
        pRenderer->SetProjectionScreen(K3DFloatVector(32, 32, 100), 1.0, 1.0);
        pRenderer->SetZClipRange(1.0, 10000.0);
        pRenderer->FillClearTarget(0xFF0000FFu, 0);
        // A square and a stretched, slanted placement apart from it.
        PaintAt items[2] = {PaintAt(6, 4, 4, paintUnsmoothStretch, 128), PaintAt(1, 0, 0, paintUnsmoothStretch, 128)};
        items[1].affine = KGLAffine{5.25f, 1.25f, -1.5f, 4.75f, 40.5f, 30.25f};
        for (PaintAt &item : items)
        {
            KGLImageObject *pImage = image.get();
            ASSERT_EQ(0, pRenderer->DrawImages(1, &item.param, &pImage, nullptr)) << pszName;
        }
        ASSERT_EQ(0, pRenderer->Finish()) << pszName;
        pRenderer->DetachTargetImage();
        std::map<uint32_t, int> counts;
        for (int32_t y = 0; y < kSize; ++y)
            for (int32_t x = 0; x < kSize; ++x)
                ++counts[WordAt(*target, x, y) & 0xFFFFFF];
        EXPECT_EQ(2u, counts.size()) << pszName;
        int nBlended = 0;
        for (const auto &[color, n] : counts)
            if (color != 0x0000FF)
            {
                // The colour halved over the blue, blended once.
                EXPECT_LE(ChannelDistance(color, 0x6040A0), 2) << pszName << std::hex << " " << color;
                nBlended = n;
            }
        EXPECT_GT(nBlended, 400) << pszName;
    }
}

// The perspective matrix answers the z range just recorded, before any
// replay, and the depth image read back after the frame holds the view
// depths drawn (as the software renderer writes them), with the cleared
// background at the far plane.
TEST_F(BufferedRenderer, PerspectiveAndReadBackDepthFollowTheRecordedRange)
{
    constexpr int32_t kSize = 64;
    auto target = MakeImage(formatRGB, kSize, kSize);
    auto depth = MakeImage(formatZ, kSize, kSize);
    K3DOpenGLBufferedRenderer r(&Context());
    ASSERT_EQ(0, r.AttachTargetImage(target.get(), depth.get(), nullptr));
    r.SetProjectionScreen(K3DFloatVector(32, 32, 100), 1.0, 1.0);
    r.SetZClipRange(10.0, 10000.0);
    K4DFloatMatrix m;
    ASSERT_TRUE(r.GetPerspectiveMatrix(m));
    EXPECT_NEAR(10010.0 / 9990.0, m.m[2][2], 1e-5);
    EXPECT_NEAR(-200000.0 / 9990.0, m.m[2][3], 1e-4);
    r.FillClearTarget(0xFF000000u, 0);
    K3DMaterial plain(K3DSurfaceAttribute(0, 0, 0, 0.0f));
    // Two screen-filling halves: the left at depth 1000, the right at 8000.
    for (const float z : {1000.0f, 8000.0f})
    {
        const float s = z / 100.0f, x0 = z < 2000 ? -32.0f : 0.0f;
        const K3DFloatVector4 p[4] = {{x0 * s, -16 * s, z, 0},
                                      {(x0 + 32) * s, -16 * s, z, 0},
                                      {x0 * s, 16 * s, z, 0},
                                      {(x0 + 32) * s, 16 * s, z, 0}};
        const Color3D c[4] = {Color3D(0, 0xFFFFFF), Color3D(0, 0xFFFFFF), Color3D(0, 0xFFFFFF), Color3D(0, 0xFFFFFF)};
        const uint32_t indices[6] = {0, 1, 2, 1, 3, 2};
        r.AddIndexedTriangleList(&plain, 0, 2, 4, p, nullptr, nullptr, c, indices);
    }
    ASSERT_EQ(0, r.Finish());
    r.DetachTargetImage();
    auto viewDepth = [&](int32_t x, int32_t y) {
        const uint32_t w = WordAt(*depth, x, y);
        float f;
        std::memcpy(&f, &w, 4);
        return f;
    };
    EXPECT_NEAR(1000.0f, viewDepth(16, 32), 1.0f);
    EXPECT_NEAR(8000.0f, viewDepth(48, 32), 8.0f);
    EXPECT_NEAR(10000.0f, viewDepth(32, 4), 10.0f);
}
