// The buffered render context: recording per parallax view, pending clears,
// the merge batch and its locks, 2D paint placed on the screen plane with
// gradations and image materials, mono and stereo replay into a recording
// renderer, the image-draw face of render buffers, and recording while
// another thread replays.
#include "base/nsl_win32.h"
#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_surface_attribute.h"
#include "threed/model/kgl_image_no_shade_material_interface.h"
#include "threed/render/k3d_image_draw_material.h"
#include "threed/render/k3d_render_buffered_context.h"
#include "win32/kovara/ksys_synchronism.h"

#include "../threed/support/recording_render_context.h"
#include "../threed/support/vtable_slot.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace KovaraGL;
using threed_test::RecordingRenderContext;

namespace {

// The recording renderer, keeping a copy of every primitive list with the
// transformation and camera it was drawn under.
class CapturingRenderer : public RecordingRenderContext
{
public:
    struct List
    {
        K3DMaterial *pMaterial;
        uint32_t nFlags;
        int32_t kind;
        uint32_t nIndices, nVertices;
        std::vector<K3DFloatVector4> positions;
        std::vector<K2DFloatVector> uv;
        std::vector<Color3D> colors;
        std::vector<uint32_t> indices;
        K3DMatrix matrix, camera;
        K3DVector vTranslation;
        Color3D color;
        int32_t nTransparency;
    };
    std::vector<List> lists;
    Color3D m_color{0xFFFFFFFF, 0};
    int32_t m_nTransparency = 0;

    int32_t SetMatrixTransformation(const K3DMatrix &a, const K3DVector &b, const Color3D *c, int32_t d) override
    {
        if (c != nullptr)
            m_color = *c;
        m_nTransparency = d;
        return RecordingRenderContext::SetMatrixTransformation(a, b, c, d);
    }
    int32_t AddIndexedPrimitiveList(K3DMaterial *a, uint32_t b, int32_t c, uint32_t d, uint32_t e,
                                    const K3DFloatVector4 *f, const K3DFloatVector4 *g, const K2DFloatVector *h,
                                    const Color3D *i, const uint32_t *j) override
    {
        List l{a, b, c, d, e, {}, {}, {}, {}, m_transform, m_camera, m_vTranslation, m_color, m_nTransparency};
        if (f != nullptr)
            l.positions.assign(f, f + e);
        if (h != nullptr)
            l.uv.assign(h, h + e);
        if (i != nullptr)
            l.colors.assign(i, i + e);
        if (j != nullptr)
            l.indices.assign(j, j + d);
        lists.push_back(std::move(l));
        return RecordingRenderContext::AddIndexedPrimitiveList(a, b, c, d, e, f, g, h, i, j);
    }
    // The addend colour of a list's first vertex: the tests' tag.
    uint32_t Tag(size_t i) const { return lists[i].colors.empty() ? 0 : lists[i].colors[0].rgbAdd & 0xFFFFFF; }
    // The calls named, with SelectParallaxView's argument kept.
    std::vector<std::string> Calls(const std::set<std::string> &names) const
    {
        std::vector<std::string> out;
        for (const std::string &call : m_calls)
        {
            const std::string name = call.substr(0, call.find('('));
            if (names.count(name) != 0)
                out.push_back(name == "SelectParallaxView" || name == "FillClearTarget" ? call : name);
        }
        return out;
    }
};

K3DMatrix Identity()
{
    return K3DMatrix(K3DVector(1, 1, 1));
}

// A context with a 640 × 480 viewport, screen (320, 240, 1000) and an
// identity camera.
void Configure(K3DRenderBufferedContext &context)
{
    const KGLImageRect view(0, 0, 640, 480);
    context.AttachTargetImage(nullptr, nullptr, &view);
    context.SetProjectionScreen(K3DFloatVector(320, 240, 1000), 1, 1);
    context.SetZClipRange(10, 10000);
    context.SetCamera(Identity(), K3DVector());
}

// Where a recorded vertex lands in target pixels: the list's matrix
// transformation, then the context's camera and computed perspective
// matrix; *pDepth (optional) receives the view-space depth.
void Project(K3DRenderBufferedContext &context, const CapturingRenderer::List &l, uint32_t i, double *pxy,
             double *pDepth = nullptr)
{
    const K3DFloatVector4 &p = l.positions[i];
    K3DVector w;
    l.matrix.TransformVector(w, K3DVector(p.x, p.y, p.z));
    w = K3DVector(w.x + l.vTranslation.x, w.y + l.vTranslation.y, w.z + l.vTranslation.z);
    K4DFloatMatrix m;
    ASSERT_TRUE(context.GetPerspectiveMatrix(m));
    const double v[4] = {w.x, w.y, w.z, 1};
    double c[4];
    for (int r = 0; r < 4; ++r)
        c[r] = m.m[r][0] * v[0] + m.m[r][1] * v[1] + m.m[r][2] * v[2] + m.m[r][3] * v[3];
    pxy[0] = (c[0] / c[3] + 1) * 320;
    pxy[1] = (1 - c[1] / c[3]) * 240;
    if (pDepth != nullptr)
        *pDepth = w.z;
}

void MakeImage(KGLSmartImage &image, int32_t width, int32_t height)
{
    ASSERT_EQ(image.CreateImage(width, height, formatARGB, 32, 0, 1, 0), 0);
}

K3DMaterial *ImageMaterial(KGLImageObject *pImage, uint32_t index)
{
    return KGLImageNoShadeMaterialInterface::GetInterface(pImage)->GetMaterial(index);
}

std::vector<K3DFloatVector4> Points(uint32_t n, float x = 0)
{
    std::vector<K3DFloatVector4> v(n);
    for (uint32_t i = 0; i < n; ++i)
        v[i] = K3DFloatVector4(x + i, i * 0.5, 1, 1);
    return v;
}

std::vector<uint32_t> Sequence(uint32_t n, uint32_t modulo)
{
    std::vector<uint32_t> v(n);
    for (uint32_t i = 0; i < n; ++i)
        v[i] = i % modulo;
    return v;
}

} // namespace

TEST(BufferedContext, FacesAndCapacity)
{
    K3DRenderBufferedContext context;
    EXPECT_STREQ(context.GetClassName(), "KovaraGL::K3DRenderBufferedContext");
    for (const NSLRuntimeClass *pClass :
         {&K3DRenderBufferedContext::m_RuntimeClass, &K3DRenderParameterContext::m_RuntimeClass,
          &K3DRenderContextInterface::m_RuntimeClass, &KGLDrawContextInterface::m_RuntimeClass,
          &NSLObject::m_RuntimeClass})
        EXPECT_TRUE(context.IsKindOf(pClass)) << pClass->m_pszClassName;
    EXPECT_EQ(context.DynamicCast(&KGLDrawContextInterface::m_RuntimeClass),
              static_cast<void *>(static_cast<KGLDrawContextInterface *>(&context)));
    // The new operation follows the parameter context's last slot (that of
    // its last render-buffer operation, which it declares after its own).
    EXPECT_EQ(threed_test::Slot(&K3DRenderBufferedContext::CreateRenderBuffer),
              threed_test::Slot(&K3DRenderParameterContext::AddTemporaryObject) + 1);
    uint32_t capacity[32];
    std::memset(capacity, 0xEE, sizeof capacity);
    ASSERT_EQ(context.GetRenderingCapacity(capacity), 0);
    EXPECT_EQ(capacity[0], 3u);
    EXPECT_EQ(capacity[1], 0u);
    EXPECT_EQ(capacity[2], 1u);
    EXPECT_EQ(capacity[31], 0u);
    // The three untextured materials by the paint flags' depth bits.
    const uint64_t depth[3] = {0, shadingNoZBuffer, shadingZBufferNoWrite};
    for (uint32_t i = 0; i < 3; ++i)
    {
        K3DSurfaceAttribute a;
        context.GetPaintMaterial(i)->GetSurfaceAttribute(&a);
        EXPECT_EQ(a.flagsShading, 0x25000000u | depth[i]) << i;
        EXPECT_EQ(a.colorBase.rgbMul, 0x00FFFFFFu);
        EXPECT_FALSE(context.GetPaintMaterial(i)->IsEnabledBackSurfaceAttribute());
    }
    EXPECT_TRUE(context.IsRecordingEmpty());
}

// The edge cases of recording, each replayed into a fresh recording
// renderer.
TEST(BufferedContext, RecordingEdgeCases)
{
    struct Case
    {
        const char *name;
        void (*record)(K3DRenderBufferedContext &);
        // Tags of the lists the renderer receives, in order, and whether a
        // clear comes first.
        std::vector<uint32_t> tags;
        const char *clear;
    };
    const Case cases[] = {
        {"full clear discards what came before",
         [](K3DRenderBufferedContext &c) {
             c.FillRectangle(0, 0, 4, 4, 0x000001, 0, paintDelayable);
             c.FillRectangle(0, 0, 4, 4, 0x000002, 0, 0);
             c.FillClearTarget(0xFF102030, 0);
             c.FillRectangle(0, 0, 4, 4, 0x000003, 0, 0);
         },
         {3},
         "FillClearTarget(4279246896, 0)"},
        {"colour-only clear flushes and keeps it, issued first",
         [](K3DRenderBufferedContext &c) {
             c.FillRectangle(0, 0, 4, 4, 0x000001, 0, paintDelayable);
             c.FillClearTarget(0xFF102030, clearTargetColor);
             c.FillRectangle(0, 0, 4, 4, 0x000002, 0, 0);
         },
         {1, 2},
         "FillClearTarget(4279246896, 1)"},
        {"short polygons record nothing",
         [](K3DRenderBufferedContext &c) {
             const float p[4] = {0, 0, 5, 5};
             EXPECT_EQ(c.FillPolygon(p, 2, 0x000001, 0, 0), 1);
             EXPECT_EQ(c.FillPolygon(p, 0, 0x000001, 0, 0), 1);
             EXPECT_EQ(c.FillPolygon(nullptr, 3, 0x000001, 0, 0), 1);
             EXPECT_TRUE(c.IsRecordingEmpty());
             EXPECT_EQ(c.FillRectangle(0, 0, 4, 4, 0x000002, 0, 0), 0);
         },
         {2},
         nullptr},
        {"DrawImages of nothing touches nothing",
         [](K3DRenderBufferedContext &c) {
             EXPECT_EQ(c.DrawImages(0, nullptr, nullptr, nullptr), 0);
             EXPECT_TRUE(c.IsRecordingEmpty());
             EXPECT_EQ(c.DrawImages(1, nullptr, nullptr, nullptr), 3);
         },
         {},
         nullptr},
        {"a refused view changes nothing",
         [](K3DRenderBufferedContext &c) {
             K3DRenderBuffer *pBefore = c.GetCurrentBuffer();
             EXPECT_EQ(c.SelectParallaxView(5), 1);
             EXPECT_EQ(c.SelectParallaxView(-2), 1);
             EXPECT_EQ(c.CurrentParallaxView(), stereoViewAuto);
             EXPECT_EQ(c.GetCurrentBuffer(), pBefore);
             EXPECT_EQ(c.GetViewRecord(2).pBuffer, nullptr);
             c.FillRectangle(0, 0, 4, 4, 0x000004, 0, 0);
         },
         {4},
         nullptr},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        K3DRenderBufferedContext context;
        Configure(context);
        c.record(context);
        CapturingRenderer renderer;
        ASSERT_EQ(context.RenderTo(&renderer), 0);
        std::vector<uint32_t> tags;
        for (size_t i = 0; i < renderer.lists.size(); ++i)
            tags.push_back(renderer.Tag(i));
        EXPECT_EQ(tags, c.tags);
        const std::vector<std::string> calls =
            renderer.Calls({"SelectParallaxView", "FillClearTarget", "AddIndexedPrimitiveList"});
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0], "SelectParallaxView(-1)");
        if (c.clear != nullptr)
        {
            ASSERT_GE(calls.size(), 2u);
            EXPECT_EQ(calls[1], c.clear);
        }
        // A clear is issued once and never recorded into the buffer.
        renderer.m_calls.clear();
        context.RenderTo(&renderer);
        EXPECT_TRUE(renderer.Calls({"FillClearTarget"}).empty());
        EXPECT_TRUE(context.IsRecordingEmpty());
    }

    // A rectangle is 2 triangles over 4 vertices.
    K3DRenderBufferedContext context;
    Configure(context);
    ASSERT_EQ(context.FillRectangle(10, 20, 30, 40, 0x80000000, 0, 0), 0);
    CapturingRenderer renderer;
    context.RenderTo(&renderer);
    ASSERT_EQ(renderer.lists.size(), 1u);
    EXPECT_EQ(renderer.lists[0].kind, primitiveTriangle);
    EXPECT_EQ(renderer.lists[0].nVertices, 4u);
    EXPECT_EQ(renderer.lists[0].indices, (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
    // Half transparent: the multiplier carries the opacity, alpha 255.
    EXPECT_EQ(renderer.lists[0].colors[0].rgbMul, 0xFF7F7F7Fu);
}

TEST(BufferedContext, StereoReplayOrder)
{
    K3DRenderBufferedContext context;
    Configure(context);
    context.SetParallax(12, 1, 0);
    // Shared content, recorded before any view was selected.
    context.FillRectangle(0, 0, 4, 4, 0x000001, 0, 0);
    ASSERT_EQ(context.SelectParallaxView(stereoViewRight), 0);
    context.FillRectangle(0, 0, 4, 4, 0x000002, 0, 0);
    EXPECT_NE(context.GetViewRecord(1).pBuffer, nullptr);
    EXPECT_EQ(context.GetViewRecord(2).pBuffer, nullptr);

    CapturingRenderer renderer;
    renderer.Script("CurrentParallaxView", -1);
    const K3DMatrix saved(K3DVector(2, 3, 4));
    renderer.m_camera = saved;
    renderer.m_vCamera = K3DVector(5, 6, 7);
    ASSERT_EQ(context.RenderTo(&renderer), 0);
    const std::vector<std::string> expected = {"SelectParallaxView(0)",
                                               "SetCamera",
                                               "AddIndexedPrimitiveList",
                                               "SetCamera",
                                               "AddIndexedPrimitiveList",
                                               "SelectParallaxView(1)",
                                               "SetCamera",
                                               "AddIndexedPrimitiveList",
                                               "SelectParallaxView(-1)",
                                               "SetCamera"};
    EXPECT_EQ(renderer.Calls({"SelectParallaxView", "SetCamera", "AddIndexedPrimitiveList"}), expected);
    ASSERT_EQ(renderer.lists.size(), 3u);
    EXPECT_EQ(renderer.Tag(0), 1u);
    EXPECT_EQ(renderer.Tag(1), 2u);
    EXPECT_EQ(renderer.Tag(2), 1u);
    // Each eye's camera, then this context's camera for the view's buffer.
    for (int view = 0; view <= 1; ++view)
    {
        RecordingRenderContext probe;
        context.ApplyParallaxViewTo(&probe, view);
        const K3DMatrix &got = renderer.lists[view == 0 ? 0 : 2].camera;
        EXPECT_NEAR(got.m00, probe.m_camera.m00, 1e-12);
        EXPECT_NEAR(got.m02, probe.m_camera.m02, 1e-12);
        EXPECT_NEAR(got.m20, probe.m_camera.m20, 1e-12);
    }
    EXPECT_NE(renderer.lists[0].camera.m02, renderer.lists[2].camera.m02);
    EXPECT_EQ(renderer.lists[1].camera.m02, 0.0);
    // The renderer's own camera is back.
    EXPECT_EQ(renderer.m_camera.m11, 3.0);
    EXPECT_EQ(renderer.m_vCamera.z, 7.0);

    // Everything was drawn once: a second replay has nothing more.
    renderer.lists.clear();
    context.FillRectangle(0, 0, 4, 4, 0x000003, 0, 0);
    context.RenderTo(&renderer);
    ASSERT_EQ(renderer.lists.size(), 1u);
    EXPECT_EQ(renderer.Tag(0), 3u);
}

TEST(BufferedContext, StereoClearsGoBeforeEachEye)
{
    K3DRenderBufferedContext context;
    Configure(context);
    context.FillClearTarget(0x11, 0);
    context.SelectParallaxView(stereoViewLeft);
    context.FillClearTarget(0x22, clearTargetZBuffer);
    context.FillRectangle(0, 0, 2, 2, 0x000005, 0, 0);
    CapturingRenderer renderer;
    context.RenderTo(&renderer);
    // The shared clear for both eyes; the left eye's own clear stays
    // pending behind it.
    const std::vector<std::string> expected = {"SelectParallaxView(0)",   "FillClearTarget(17, 0)",
                                               "SelectParallaxView(1)",   "FillClearTarget(17, 0)",
                                               "AddIndexedPrimitiveList", "SelectParallaxView(0)"};
    EXPECT_EQ(renderer.Calls({"SelectParallaxView", "FillClearTarget", "AddIndexedPrimitiveList"}), expected);
    EXPECT_FALSE(context.GetViewRecord(0).bClearPending);
    EXPECT_TRUE(context.GetViewRecord(2).bClearPending);
    context.ClearRecording();
    EXPECT_TRUE(context.IsRecordingEmpty());
}

TEST(BufferedContext, MergeBatch)
{
    K3DRenderBufferedContext context;
    Configure(context);
    K3DMaterial material, other;
    const std::vector<K3DFloatVector4> v255 = Points(255), v256 = Points(256);
    const std::vector<uint32_t> i255 = Sequence(255, 255), i256 = Sequence(256, 255), i3 = Sequence(3, 3);
    // Lists below 256 vertices and indices join the batch; at 256 of
    // either, or with flag bit 1, they go straight to the buffer.
    EXPECT_EQ(context.AddIndexedPrimitiveList(&material, 0, primitiveTriangle, 255, 255, v255.data(), nullptr, nullptr,
                                              nullptr, i255.data()),
              0);
    EXPECT_EQ(context.GetMergeBatch().GetIndexCount(), 255u);
    EXPECT_EQ(context.GetCurrentBuffer()->GetEntryCount(), 0u);
    context.AddIndexedPrimitiveList(&material, 0, primitiveTriangle, 3, 256, v256.data(), nullptr, nullptr, nullptr,
                                    i3.data());
    context.AddIndexedPrimitiveList(&material, 0, primitiveTriangle, 256, 255, v255.data(), nullptr, nullptr, nullptr,
                                    i256.data());
    context.AddIndexedPrimitiveList(&material, K3DRenderBufferedContext::renderNeverMerge, primitiveTriangle, 3, 3,
                                    v255.data(), nullptr, nullptr, nullptr, i3.data());
    EXPECT_EQ(context.GetCurrentBuffer()->GetEntryCount(), 3u);
    EXPECT_EQ(context.GetMergeBatch().GetIndexCount(), 255u);

    // Flushed before it would pass 4095 indices: 16 lists of 255 fill
    // 4080, the 17th starts a new batch.
    context.ClearRecording();
    for (int i = 0; i < 17; ++i)
        context.AddIndexedPrimitiveList(&material, 0, primitiveTriangle, 255, 255, v255.data(), nullptr, nullptr,
                                        nullptr, i255.data());
    EXPECT_EQ(context.GetCurrentBuffer()->GetEntryCount(), 1u);
    EXPECT_EQ(context.GetCurrentBuffer()->GetEntryAt(0)->nIndices, 4080u);
    EXPECT_EQ(context.GetMergeBatch().GetIndexCount(), 255u);
    // A new material or kind flushes; strips are never run into each other.
    context.AddIndexedPrimitiveList(&other, 0, primitiveTriangle, 3, 3, v255.data(), nullptr, nullptr, nullptr,
                                    i3.data());
    EXPECT_EQ(context.GetCurrentBuffer()->GetEntryCount(), 2u);
    context.AddIndexedPrimitiveList(&other, 0, primitiveLine, 2, 2, v255.data(), nullptr, nullptr, nullptr, i3.data());
    EXPECT_EQ(context.GetCurrentBuffer()->GetEntryCount(), 3u);
    context.AddTriangleStrip(&other, 0, 2, v255.data(), nullptr, nullptr, nullptr);
    context.AddTriangleStrip(&other, 0, 2, v255.data(), nullptr, nullptr, nullptr);
    context.FlushMergeBatch();
    ASSERT_EQ(context.GetCurrentBuffer()->GetEntryCount(), 6u);
    for (uint32_t i = 4; i < 6; ++i)
    {
        EXPECT_EQ(context.GetCurrentBuffer()->GetEntryAt(i)->typePrimitive, primitiveTriangleStrip);
        EXPECT_EQ(context.GetCurrentBuffer()->GetEntryAt(i)->nVertices, 4u);
    }

    // The merged list is recorded under identity, its vertices transformed,
    // recoloured and faded as they were recorded.
    context.ClearRecording();
    K3DMatrix m(K3DVector(2, 1, 1));
    m.m01 = 0.5;
    const Color3D tint(0xFF80FF40, 0x00102030);
    context.PushTransformation();
    context.SetMatrixTransformation(m, K3DVector(10, 20, 30), &tint, 64);
    const std::vector<Color3D> colors(3, Color3D(0xFFFFFFFF, 0x00010203));
    context.AddIndexedPrimitiveList(&material, 0, primitiveTriangle, 3, 3, v255.data(), nullptr, nullptr, colors.data(),
                                    i3.data());
    context.PopTransformation();
    CapturingRenderer renderer;
    context.RenderTo(&renderer);
    ASSERT_EQ(renderer.lists.size(), 1u);
    const CapturingRenderer::List &l = renderer.lists[0];
    // Recorded with flags 0 (the flush's sort marks it fenced).
    EXPECT_EQ(l.nFlags & ~static_cast<uint32_t>(renderFenceOrder), 0u);
    EXPECT_EQ(l.matrix.m00, 1.0);
    EXPECT_EQ(l.matrix.m01, 0.0);
    EXPECT_EQ(l.vTranslation.x, 0.0);
    EXPECT_EQ(l.nTransparency, 0);
    for (uint32_t i = 0; i < 3; ++i)
    {
        EXPECT_FLOAT_EQ(l.positions[i].x, 2 * v255[i].x + 0.5f * v255[i].y + 10);
        EXPECT_FLOAT_EQ(l.positions[i].y, v255[i].y + 20);
        EXPECT_FLOAT_EQ(l.positions[i].z, v255[i].z + 30);
        // Multiplier channels (m·(k + 1)) >> 8, alpha faded by 64/256;
        // addend through the tint.
        EXPECT_EQ(l.colors[i].rgbMul, 0xBF80FF40u);
        EXPECT_EQ(l.colors[i].rgbAdd, tint.Apply(0x00010203));
    }

    // Merged fenced lists commit what the buffer had before them.
    context.ClearRecording();
    context.AddIndexedPrimitiveList(&other, 0, primitiveTriangle, 300, 3, v255.data(), nullptr, nullptr, nullptr,
                                    Sequence(300, 3).data());
    EXPECT_EQ(context.GetCurrentBuffer()->GetCommittedCount(), 0u);
    context.AddIndexedPrimitiveList(&material, renderFenceOrder, primitiveTriangle, 3, 3, v255.data(), nullptr, nullptr,
                                    nullptr, i3.data());
    EXPECT_EQ(context.GetMergedFlags(), renderFenceOrder);
    context.FlushMergeBatch();
    EXPECT_EQ(context.GetCurrentBuffer()->GetCommittedCount(), 1u);
    EXPECT_EQ(context.GetCurrentBuffer()->GetEntryCount(), 2u);
}

TEST(BufferedContext, PopFlushesTheBatchWhenTheStateChanges)
{
    K3DRenderBufferedContext context;
    K3DMaterial material;
    const std::vector<K3DFloatVector4> v = Points(3);
    const std::vector<uint32_t> i3 = Sequence(3, 3);
    context.PushTransformation();
    // The pop keeps the shading flags: the batch stays.
    context.PushTransformation();
    context.AddIndexedTriangleList(&material, 0, 1, 3, v.data(), nullptr, nullptr, nullptr, i3.data());
    context.PopTransformation();
    EXPECT_FALSE(context.GetMergeBatch().IsEmpty());
    // The pop restores other shading flags: what was merged goes first.
    context.PushTransformation();
    context.SetShadingFlag(static_cast<uint32_t>(shadingTextureSmoothing), 0);
    context.AddIndexedTriangleList(&material, 0, 1, 3, v.data(), nullptr, nullptr, nullptr, i3.data());
    EXPECT_EQ(context.GetCurrentBuffer()->GetEntryCount(), 0u);
    context.PopTransformation();
    EXPECT_TRUE(context.GetMergeBatch().IsEmpty());
    ASSERT_EQ(context.GetCurrentBuffer()->GetEntryCount(), 1u);
    EXPECT_EQ(context.GetCurrentBuffer()->GetEntryAt(0)->nVertices, 6u);
    // The popped state is the one the list was merged under.
    EXPECT_EQ(context.GetCurrentBuffer()->GetEntryAt(0)->pOptionState->options.nShadingFlags,
              static_cast<uint64_t>(shadingTextureSmoothing));
}

// A list the batch refuses twice is recorded directly while the replaying
// thread flushes: the buffer's lock is always taken before the recording
// lock, so the two cannot wait for each other.
TEST(BufferedContext, RefusedListsTakeTheBuffersLockFirst)
{
    auto *pContext = new K3DRenderBufferedContext();
    K3DRenderBuffer *pBuffer = pContext->GetCurrentBuffer();
    // The replaying thread: holds the buffer's lock, then flushes.
    KSystem::KSignalEvent locked, flushed;
    locked.Create(false);
    flushed.Create(false);
    std::atomic<bool> go{false};
    std::atomic<int> result{-1};
    std::thread replay([&] {
        pBuffer->GetLock().Lock();
        locked.SetSignal();
        while (!go)
            std::this_thread::yield();
        result = pContext->FlushMergeBatch();
        pBuffer->GetLock().Unlock();
        flushed.SetSignal();
    });
    locked.Wait(-1);
    // No positions: the batch refuses the list before and after a flush.
    std::thread recorder([&] {
        pContext->AddIndexedPrimitiveList(nullptr, 0, primitiveTriangle, 3, 3, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    });
    ::Sleep(300);
    go = true;
    if (flushed.Wait(20000) != 0)
    {
        // Deadlocked: the threads can be neither joined nor left behind.
        std::fprintf(stderr, "the recording and replaying threads deadlocked\n");
        std::_Exit(3);
    }
    replay.join();
    recorder.join();
    EXPECT_EQ(result, 0);
    delete pContext;
}

TEST(BufferedContext, Gradations)
{
    K3DRenderBufferedContext context;
    const uint32_t table[3] = {0x00FF0000, 0x8000FF00, 0x400000FF};
    ASSERT_EQ(context.SetLinearGradation(10, 0, 30, 0, table, 3), 0);
    // Ends take the end colours (clamped beyond them); the point halfway
    // between two entries blends them per channel.
    EXPECT_EQ(context.GradationColorAt(10, 5, 0, 0).rgbAdd, 0xFF0000u);
    EXPECT_EQ(context.GradationColorAt(-50, 0, 0, 0).rgbAdd, 0xFF0000u);
    EXPECT_EQ(context.GradationColorAt(20, 0, 0, 0).rgbAdd, 0x00FF00u);
    EXPECT_EQ(context.GradationColorAt(20, 0, 0, 0).rgbMul, 0xFF000000u | (255 - 0x80) * 0x010101u);
    EXPECT_EQ(context.GradationColorAt(30, 0, 0, 0).rgbAdd, 0x0000FFu);
    EXPECT_EQ(context.GradationColorAt(99, 0, 0, 0).rgbAdd, 0x0000FFu);
    const Color3D mid = context.GradationColorAt(15, 0, 0, 0);
    EXPECT_EQ(mid.rgbAdd, 0x7F7F00u);
    EXPECT_EQ(mid.rgbMul, 0xFF000000u | (255 - 0x40) * 0x010101u);

    // Angular: t = round((angle + offset)·(n − 2)/2π·256), entry (t >> 8)
    // mod (n − 1), fraction t & 0xFF.  Six entries and start angle 0
    // (offset 4π): a quarter turn (counter-clockwise, y down) moves one
    // entry on from entry 3, wrapping after entry 4.
    const uint32_t ring[6] = {0x000010, 0x000020, 0x000030, 0x000040, 0x000050, 0x000060};
    ASSERT_EQ(context.SetCircularGradation(0, 0, 0, ring, 6), 0);
    struct Point
    {
        float x, y;
        uint32_t add;
    };
    const Point around[] = {
        {1, 0, 0x40},         // angle 0: 8 → entry 3
        {0, -1, 0x50},        // π/2: 9 → entry 4
        {-1, -0.0001f, 0x10}, // just below π: 10 wraps to entry 0
        {-1, 0.0001f, 0x20},  // just above −π, across the seam: 6 → entry 1
        {0, 1, 0x30},         // −π/2: 7 → entry 2
        {1, -1, 0x48},        // π/4: halfway from entry 3 to 4
        {1, 1, 0x38},         // −π/4: halfway from entry 2 to 3
        {1, 0.0001f, 0x40},   // just below 0 rounds to entry 3
    };
    for (const Point &p : around)
        EXPECT_EQ(context.GradationColorAt(p.x, p.y, 0, 0).rgbAdd, p.add) << p.x << "," << p.y;

    // No colours: no gradation; one colour: that colour everywhere.
    ASSERT_EQ(context.SetLinearGradation(0, 0, 10, 0, nullptr, 0), 0);
    EXPECT_EQ(context.GradationColorAt(5, 0, 0x00123456, 0).rgbAdd, 0x123456u);
    ASSERT_EQ(context.SetCircularGradation(0, 0, 1, nullptr, 0), 0);
    EXPECT_EQ(context.GradationColorAt(5, 5, 0x00654321, 0).rgbAdd, 0x654321u);
    const uint32_t one = 0x20ABCDEF;
    for (int angular = 0; angular < 2; ++angular)
    {
        if (angular != 0)
            ASSERT_EQ(context.SetCircularGradation(3, 3, 0.5f, &one, 1), 0);
        else
            ASSERT_EQ(context.SetLinearGradation(0, 0, 10, 0, &one, 1), 0);
        for (float x : {-20.0f, 0.0f, 7.0f, 40.0f})
        {
            const Color3D c = context.GradationColorAt(x, x * 0.5f, 0, 0);
            EXPECT_EQ(c.rgbAdd, 0xABCDEFu);
            EXPECT_EQ(c.rgbMul, 0xFF000000u | (255 - 0x20) * 0x010101u);
        }
    }
    EXPECT_EQ(context.SetCircularGradation(0, 0, NAN, ring, 6), 3);
    context.ResetGradation();
    // Mode 0 with a colour operand flag scales the addend by the opacity.
    EXPECT_EQ(context.GradationColorAt(0, 0, 0x80FF8040, paintApplyColorAdd).rgbAdd, 0x7F4020u);
}

// Every vertex of a fill, an image, a mesh and an image batch lands on its
// pixel through the recorded transformation and the computed projection.
TEST(BufferedContext, PaintLandsOnItsPixels)
{
    K3DRenderBufferedContext context;
    Configure(context);
    KGLAffine shift;
    shift.SetIdentity();
    shift.a13 = 7, shift.a23 = -3;
    context.SetTransformation(shift, 0);
    KGLSmartImage image;
    MakeImage(image, 64, 32);

    // A fill at (100, 50) 20 × 10 under the context's own 2D translation.
    context.FillRectangle(100, 50, 20, 10, 0x000001, 0, 0);
    // An image at (200, 100), scaled 2 in x, depth 500.
    KGLAffine scale;
    scale.SetIdentity();
    scale.a11 = 2;
    KGLPaintParam param;
    param.ptPaint = KGLPoint(200, 100);
    param.pAffine = &scale;
    param.nFlags = paintWithZOrder;
    param.zOrder = 500;
    const KGLImageRect clip(4, 2, 16, 8);
    ASSERT_EQ(context.DrawImage(param, &image, &clip), 0);
    // A 2 × 1 mesh.
    const float grid[12] = {300, 300, 310, 300, 320, 300, 300, 320, 310, 320, 320, 320};
    KGLPaintParam plain;
    ASSERT_EQ(context.DrawMesh(grid, nullptr, 2, 1, plain, &image, nullptr), 0);
    // Two batched images, one a 16.16 position.
    KGLPaintParam batch[2];
    batch[0].ptPaint = KGLPoint(400, 400);
    batch[1].nFlags = paintFixedPosition;
    batch[1].ptPaint = KGLPoint(410 * 65536 + 32768, 400 * 65536);
    KGLImageObject *images[2] = {&image, &image};
    ASSERT_EQ(context.DrawImages(2, batch, images, nullptr), 0);
    context.Flush();

    CapturingRenderer renderer;
    context.RenderTo(&renderer);
    ASSERT_EQ(renderer.lists.size(), 4u);
    auto expectAt = [&](size_t list, uint32_t i, double x, double y) {
        double xy[2];
        Project(context, renderer.lists[list], i, xy);
        EXPECT_NEAR(xy[0], x, 1e-3) << "list " << list << " vertex " << i;
        EXPECT_NEAR(xy[1], y, 1e-3) << "list " << list << " vertex " << i;
    };
    // Fill corners (x, y), (x, y + h), (x + w, y + h), (x + w, y), moved by
    // the 2D translation.
    expectAt(0, 0, 107, 47);
    expectAt(0, 2, 127, 57);
    expectAt(0, 3, 127, 47);
    // The image: its clip's size, scaled, at its position; at its depth.
    expectAt(1, 0, 207, 97);
    expectAt(1, 2, 207 + 32, 97 + 8);
    double xy[2], depth = 0;
    Project(context, renderer.lists[1], 1, xy, &depth);
    EXPECT_NEAR(depth, 500, 1e-6);
    EXPECT_FLOAT_EQ(renderer.lists[1].uv[2].x, 4 + 16);
    EXPECT_FLOAT_EQ(renderer.lists[1].uv[2].y, 2 + 8);
    EXPECT_EQ(renderer.lists[1].pMaterial, ImageMaterial(&image, 6));
    // The mesh: every grid point, texture coordinates on the image's grid.
    for (uint32_t i = 0; i < 6; ++i)
        expectAt(2, i, grid[2 * i] + 7, grid[2 * i + 1] - 3);
    EXPECT_FLOAT_EQ(renderer.lists[2].uv[5].x, 64);
    EXPECT_FLOAT_EQ(renderer.lists[2].uv[5].y, 32);
    EXPECT_EQ(renderer.lists[2].indices, (std::vector<uint32_t>{0, 3, 4, 0, 4, 1, 1, 4, 5, 1, 5, 2}));
    // The batch: both items, the second at its fractional position.
    expectAt(3, 0, 407, 397);
    expectAt(3, 2, 407 + 64, 397 + 32);
    expectAt(3, 4, 417.5, 397);
    EXPECT_EQ(renderer.lists[3].nFlags, 3u);
    EXPECT_EQ(renderer.lists[3].pMaterial, ImageMaterial(&image, 7));
}

// Colour operands and transparency reach merged lists as vertex colours,
// and the untextured materials follow the depth flags.
TEST(BufferedContext, PaintColoursAndMaterials)
{
    K3DRenderBufferedContext context;
    Configure(context);
    KGLSmartImage image;
    MakeImage(image, 8, 8);
    struct Case
    {
        uint64_t colorMode;
        uint32_t transparency;
        Color3D expected;
    };
    const Case cases[] = {
        {paintApplyColorMul, 0, Color3D(0xFF204080, 0)},
        {paintApplyColorAdd, 0, Color3D(0xFFFFFFFF, 0x00204080)},
        {0, 128, Color3D(0x7FFFFFFF, 0)},
    };
    for (const Case &c : cases)
    {
        KGLPaintParam param;
        param.nFlags = paintOrderNoCare | c.colorMode;
        param.rgbColorParam = 0x00204080;
        param.nTransparency = c.transparency;
        ASSERT_EQ(context.DrawImage(param, &image, nullptr), 0);
        // Merged: nothing in the buffer until the batch is flushed.
        EXPECT_EQ(context.GetCurrentBuffer()->GetEntryCount(), 0u);
        CapturingRenderer renderer;
        context.RenderTo(&renderer);
        ASSERT_EQ(renderer.lists.size(), 1u);
        ASSERT_EQ(renderer.lists[0].colors.size(), 4u) << std::hex << c.colorMode;
        EXPECT_EQ(renderer.lists[0].colors[0].rgbMul, c.expected.rgbMul) << std::hex << c.colorMode;
        EXPECT_EQ(renderer.lists[0].colors[0].rgbAdd, c.expected.rgbAdd) << std::hex << c.colorMode;
        context.ClearRecording();
    }
    // Unsmoothed or additive images are never merged.
    KGLPaintParam unsmooth;
    unsmooth.nFlags = paintOrderNoCare | paintUnsmoothStretch;
    context.DrawImage(unsmooth, &image, nullptr);
    EXPECT_EQ(context.GetCurrentBuffer()->GetEntryCount(), 1u);

    const uint64_t flags[3] = {paintWithZOrder, 0, paintWithZOrderNoWrite | paintWithZOrder};
    for (uint32_t i = 0; i < 3; ++i)
    {
        context.ClearRecording();
        const float p[6] = {0, 0, 0, 1, 1, 1};
        context.FillPolygon(p, 3, 0, 100, static_cast<int32_t>(flags[i]));
        CapturingRenderer renderer;
        context.RenderTo(&renderer);
        ASSERT_EQ(renderer.lists.size(), 1u);
        EXPECT_EQ(renderer.lists[0].pMaterial, context.GetPaintMaterial(i == 0 ? 0 : i == 1 ? 1 : 2));
    }
    // Points and lines with the gradation's colours.
    context.ClearRecording();
    const uint32_t two[2] = {0x000000, 0x0000FF};
    context.SetLinearGradation(0, 0, 10, 0, two, 2);
    const float line[6] = {0, 0, 5, 0, 10, 0};
    ASSERT_EQ(context.DrawLines(line, 2, 0, 0, 0), 0);
    ASSERT_EQ(context.DrawPoints(line, 3, 0, 0, 0), 0);
    CapturingRenderer renderer;
    context.RenderTo(&renderer);
    ASSERT_EQ(renderer.lists.size(), 2u);
    EXPECT_EQ(renderer.lists[0].kind, primitiveLine);
    EXPECT_EQ(renderer.lists[0].indices, (std::vector<uint32_t>{0, 1, 1, 2}));
    EXPECT_EQ(renderer.lists[0].colors[1].rgbAdd, 0x7Fu);
    EXPECT_EQ(renderer.lists[1].kind, primitivePoint);
    EXPECT_EQ(renderer.lists[1].nIndices, 3u);
}

// The script-sized counts of meshes and batches.
TEST(BufferedContext, OversizedGridsAreRefused)
{
    K3DRenderBufferedContext context;
    KGLSmartImage image;
    MakeImage(image, 8, 8);
    const float grid[8] = {};
    KGLPaintParam param;
    EXPECT_EQ(context.DrawMesh(grid, nullptr, 0, 4, param, &image, nullptr), 3);
    // 65536 × 65536 cells: the cell and vertex totals wrap 32 bits.
    EXPECT_EQ(context.DrawMesh(grid, nullptr, 65536, 65536, param, &image, nullptr), 3);
    EXPECT_EQ(context.DrawMesh(grid, nullptr, 0xFFFFFFFF, 1, param, &image, nullptr), 3);
    KGLPaintParam huge;
    huge.nFlags = paintPolygonShaped;
    huge.pVertices = grid;
    huge.countVertex = 0x80000000u;
    KGLImageObject *images[2] = {&image, &image};
    KGLPaintParam pair[2] = {huge, huge};
    EXPECT_EQ(context.DrawImages(2, pair, images, nullptr), 3);
    EXPECT_TRUE(context.IsRecordingEmpty());
    // Short polygons in a batch are skipped, the others drawn.
    KGLPaintParam items[3];
    items[1].nFlags = paintPolygonShaped;
    items[1].pVertices = grid;
    items[1].countVertex = 2;
    KGLImageObject *three[3] = {&image, &image, &image};
    ASSERT_EQ(context.DrawImages(3, items, three, nullptr), 0);
    ASSERT_EQ(context.GetCurrentBuffer()->GetEntryCount(), 1u);
    EXPECT_EQ(context.GetCurrentBuffer()->GetEntryAt(0)->nVertices, 8u);
    EXPECT_EQ(context.GetCurrentBuffer()->GetEntryAt(0)->nIndices, 12u);
}

// The landed draw-image list drawn into a real render buffer gives the
// lists its recording face receives; materials follow the paint flags.
TEST(BufferedContext, ImageDrawFaceOfRenderBuffers)
{
    KGLSmartImage atlas;
    MakeImage(atlas, 64, 64);
    KGLImageRect ra(16, 8, 10, 6), rb(32, 40, 8, 8);
    std::unique_ptr<KGLImageObject> a(atlas.NewReference(&ra, 0, 0)), b(atlas.NewReference(&rb, 0, 0));
    KGLDrawImageParamList list;
    KGLPaintParam quad;
    quad.nFlags = paintWithZOrder | paintApplyColorMul;
    quad.ptPaint = KGLPoint(100, 200);
    quad.zOrder = 0.5f;
    quad.rgbColorParam = 0x80102030u;
    quad.nTransparency = 64;
    const KGLImageRect clip(1, 2, 4, 3);
    ASSERT_EQ(list.AddDrawImage(quad, a.get(), &clip), 0);
    KGLPaintParam poly;
    poly.nFlags = paintPolygonShaped | paintFixedPosition | paintApplyColorAdd;
    poly.ptPaint = KGLPoint(65536 * 2, 0);
    poly.rgbColorParam = 0xFF804020u;
    poly.nTransparency = 128;
    const float pentagon[10] = {0, 0, 0, 2, 1, 3, 2, 2, 2, 0};
    poly.pVertices = pentagon;
    poly.countVertex = 5;
    ASSERT_EQ(list.AddDrawImage(poly, b.get(), nullptr), 0);

    K3DRenderBuffer buffer;
    ASSERT_EQ(list.RenderTo(&buffer, 0, 0), 0);
    ASSERT_EQ(buffer.GetEntryCount(), 1u);
    const K3DRenderBuffer::PrimitiveEntry *e = buffer.GetEntryAt(0);
    EXPECT_EQ(e->nFlags & 3u, 3u);
    EXPECT_EQ(e->nIndices, 15u);
    // The material for paintWithZOrder: smoothing with vertex alpha.
    EXPECT_EQ(e->pMaterial, ImageMaterial(&atlas, 6));
    const uint32_t indices[15] = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7, 4, 7, 8};
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(e->pIndexedList[i], indices[i]) << i;
    const float quadPos[8] = {100, 200, 100, 203, 104, 203, 104, 200};
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_FLOAT_EQ(e->pvVertex[i].x, quadPos[2 * i]);
        EXPECT_FLOAT_EQ(e->pvVertex[i].y, quadPos[2 * i + 1]);
        EXPECT_FLOAT_EQ(e->pvVertex[i].z, 0.5f);
    }
    EXPECT_FLOAT_EQ(e->pvUVMap[0].x, 17);
    EXPECT_FLOAT_EQ(e->pvUVMap[2].y, 13);
    EXPECT_EQ(e->pColor[0].rgbMul, 0xBF102030u);
    EXPECT_EQ(e->pColor[0].rgbAdd, 0u);
    EXPECT_FLOAT_EQ(e->pvVertex[6].x, 3.0f);
    EXPECT_FLOAT_EQ(e->pvUVMap[6].x, 33.0f);
    EXPECT_FLOAT_EQ(e->pvUVMap[6].y, 43.0f);
    EXPECT_EQ(e->pColor[4].rgbMul, 0x7FFFFFFFu);
    EXPECT_EQ(e->pColor[4].rgbAdd, 0x7F402010u);
    // A mask sharing a bit with the material's flags skips the batch.
    buffer.ClearBuffer();
    ASSERT_EQ(list.RenderTo(&buffer, static_cast<uint32_t>(shadingVertexAlpha), 0), 0);
    EXPECT_EQ(buffer.GetEntryCount(), 0u);

    // The rule by paint flags: material index, face and extended words.
    struct Case
    {
        uint64_t paintFlags;
        uint32_t index;
        bool smooth;
    };
    const Case cases[] = {
        {0, 7, true},                                          // vertex alpha, no z-buffer
        {paintWithZOrder, 6, true},                            // vertex alpha, tested
        {paintWithZOrderNoWrite, 8, true},                     // vertex alpha, no writes
        {paintUnsmoothStretch | paintWithZOrder, 3, false},    // unsmoothed
        {paintFunctionAdd, 10, true},                          // additive
        {paintFunctionAdd | paintWithZOrderNoWrite, 11, true}, // additive, no writes
        {paintSmoothStretch | paintWithZOrder, 6, true},
    };
    for (const Case &c : cases)
    {
        bool smooth = !c.smooth;
        const KGLImageDrawMaterial *pRecord = buffer.GetImageDrawMaterial(&smooth, &atlas, c.paintFlags, 0, 0);
        ASSERT_NE(pRecord, nullptr);
        EXPECT_EQ(pRecord->pMaterial, ImageMaterial(&atlas, c.index)) << std::hex << c.paintFlags;
        EXPECT_EQ(smooth, c.smooth);
        const K3DImageDrawRule rule = k3dImageDrawRule(c.paintFlags);
        EXPECT_EQ(pRecord->nFlags, static_cast<uint32_t>(rule.nSurfaceFlags));
        EXPECT_EQ(pRecord->nFlags2, static_cast<uint32_t>(rule.nSurfaceFlags >> 32));
        EXPECT_EQ(rule.bMergeable, (c.paintFlags & (paintUnsmoothStretch | paintFunctionAdd)) == 0);
    }
    const KGLImageDrawMaterial *pExtra = buffer.GetImageDrawMaterial(nullptr, &atlas, 0, shadingTextureDithering, 0x40);
    ASSERT_NE(pExtra, nullptr);
    EXPECT_EQ(pExtra->pMaterial, ImageMaterial(&atlas, 13));
    EXPECT_EQ(pExtra->nFlags2, 0x40u);
    EXPECT_EQ(buffer.GetImageDrawMaterial(nullptr, nullptr, 0, 0, 0), nullptr);

    // Through the context the list goes down the merge path (kind 3: never
    // merged, fenced) into the current buffer.
    K3DRenderBufferedContext context;
    ASSERT_EQ(list.RenderTo(&context, 0, 0), 0);
    EXPECT_TRUE(context.GetMergeBatch().IsEmpty());
    ASSERT_EQ(context.GetCurrentBuffer()->GetEntryCount(), 1u);
    EXPECT_EQ(context.GetCurrentBuffer()->GetEntryAt(0)->nIndices, 15u);
}

// One thread records while another replays: nothing is drawn twice, and
// with the clears at frame ends nothing is lost.
TEST(BufferedContext, RecordingWhileAnotherThreadReplays)
{
    constexpr uint32_t kOperations = 10000, kFrame = 500;
    K3DRenderBufferedContext context;
    Configure(context);
    KGLSmartImage image;
    MakeImage(image, 8, 8);
    K3DMaterial material;
    CapturingRenderer renderer;
    std::atomic<uint32_t> framesDone{0}, framesCleared{0};
    std::atomic<bool> done{false};
    std::atomic<uint32_t> notEmpty{0};
    std::vector<uint32_t> seen;
    auto collect = [&] {
        for (size_t i = 0; i < renderer.lists.size(); ++i)
        {
            const CapturingRenderer::List &l = renderer.lists[i];
            uint32_t last = 0;
            for (const Color3D &c : l.colors)
                if ((c.rgbAdd & 0xFFFFFF) != last)
                    seen.push_back(last = c.rgbAdd & 0xFFFFFF);
        }
        renderer.lists.clear();
        renderer.m_calls.clear();
    };

    KSystem::KSignalEvent finished;
    finished.Create(false);
    std::thread run([&] {
        std::thread replay([&] {
            while (!done)
            {
                context.RenderTo(&renderer);
                collect();
                const uint32_t f = framesDone;
                if (f != framesCleared)
                {
                    context.RenderTo(&renderer);
                    collect();
                    context.ClearRecording();
                    framesCleared = f;
                }
            }
        });
        for (uint32_t id = 1; id <= kOperations; ++id)
        {
            const uint32_t argb = id;
            switch (id % 4)
            {
            case 0:
                context.FillRectangle(id % 600, 10, 4, 4, argb, 0, paintOrderNoCare);
                break;
            case 1:
                context.FillRectangle(id % 600, 20, 4, 4, argb, 0, 0);
                break;
            case 2: {
                const std::vector<K3DFloatVector4> v = Points(3);
                const std::vector<Color3D> colors(3, Color3D(0xFFFFFFFF, argb));
                const uint32_t i3[3] = {0, 1, 2};
                context.AddIndexedTriangleList(
                    &material, id % 8 == 2 ? static_cast<uint32_t>(K3DRenderBufferedContext::renderNeverMerge) : 0u, 1,
                    3, v.data(), nullptr, nullptr, colors.data(), i3);
                // A list no batch takes, recorded directly.
                context.AddIndexedPrimitiveList(&material, 0, primitiveTriangle, 3, 3, nullptr, nullptr, nullptr,
                                                nullptr, i3);
                break;
            }
            default: {
                KGLPaintParam batch[1];
                batch[0].nFlags = paintApplyColorAdd;
                batch[0].rgbColorParam = argb;
                KGLImageObject *images[1] = {&image};
                context.DrawImages(1, batch, images, nullptr);
                break;
            }
            }
            if (id % kFrame == 0)
            {
                context.Flush();
                framesDone = id / kFrame;
                while (framesCleared != id / kFrame)
                    std::this_thread::yield();
                if (!context.IsRecordingEmpty())
                    ++notEmpty;
            }
        }
        done = true;
        replay.join();
        finished.SetSignal();
    });
    if (finished.Wait(240000) != 0)
    {
        std::fprintf(stderr, "recording and replay stalled\n");
        std::_Exit(3);
    }
    run.join();
    EXPECT_EQ(notEmpty, 0u) << "frames left something after ClearRecording";
    std::set<uint32_t> unique(seen.begin(), seen.end());
    EXPECT_EQ(unique.size(), seen.size()) << "something was drawn twice";
    EXPECT_EQ(unique.size(), kOperations);
    EXPECT_EQ(*unique.begin(), 1u);
    EXPECT_EQ(*unique.rbegin(), kOperations);
}
