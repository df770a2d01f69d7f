// Paint parameters and the shared part of a paint target: the
// transformation stack, attaching targets, and mesh, batch and triangle
// drawing through DrawImage; the forwarding paint context of scripts.
#include "base/nsl_debug_output.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_context.h"
#include "common/kovaragl/kgl_paint_parameter_context.h"
#include "image_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace KovaraGL;
using kgl_test::Info;

namespace {

struct Draw
{
    uint64_t flags;
    KGLAffine affine;
    std::vector<float> vertices;
    KGLImageObject *pImage;
    bool clipped;
};

// A paint target that records every DrawImage and paints nothing.
class RecordingTarget : public KGLPaintParameterContext
{
public:
    int FillClearTarget(uint32_t, uint64_t) override { return 0; }
    int FillRectangle(int32_t, int32_t, int32_t, int32_t, uint32_t, double, int32_t) override { return 0; }
    int FillPolygon(const float *, uint32_t, uint32_t, double, int32_t) override { return 0; }
    int DrawImage(const KGLPaintParam &param, KGLImageObject *pSource, const KGLImageRect *pClip) override
    {
        Draw d{param.nFlags, {}, {}, pSource, pClip != nullptr};
        if (param.pAffine != nullptr)
            d.affine = *param.pAffine;
        else
            d.affine.SetIdentity();
        if (param.pVertices != nullptr)
            d.vertices.assign(param.pVertices, param.pVertices + 2 * param.countVertex);
        m_draws.push_back(d);
        return m_result;
    }
    int Flush() override { return 0; }
    int Finish() override { return 0; }

    std::vector<Draw> m_draws;
    int m_result = 0;
};

void Apply(const KGLAffine &m, float x, float y, float *pX, float *pY)
{
    *pX = m.a11 * x + m.a12 * y + m.a13;
    *pY = m.a21 * x + m.a22 * y + m.a23;
}

KGLAffine Affine(float a11, float a21, float a12, float a22, float a13, float a23)
{
    KGLAffine m;
    m.a11 = a11, m.a21 = a21, m.a12 = a12, m.a22 = a22, m.a13 = a13, m.a23 = a23;
    return m;
}

} // namespace

TEST(PaintParam, NewRecordIsZeroAndTransformationAddsPosition)
{
    KGLPaintParam param;
    EXPECT_EQ(param.nFlags, 0u);
    EXPECT_EQ(param.pAffine, nullptr);
    EXPECT_EQ(param.countVertex, 0u);

    struct Case
    {
        uint64_t flags;
        int32_t x, y;
        bool withAffine;
        float a13, a23;
    } cases[] = {
        {0, 3, -4, false, 3.0f, -4.0f},
        {paintFixedPosition, 0x28000, -0x8000, false, 2.5f, -0.5f},
        {0, 1, 1, true, 11.0f, 21.0f},
    };
    const KGLAffine shift = Affine(2, 0, 0, 2, 10, 20);
    for (const Case &c : cases)
    {
        param.nFlags = c.flags;
        param.ptPaint = KGLPoint(c.x, c.y);
        param.pAffine = c.withAffine ? &shift : nullptr;
        KGLAffine out;
        param.GetTransformation(&out);
        EXPECT_FLOAT_EQ(out.a13, c.a13);
        EXPECT_FLOAT_EQ(out.a23, c.a23);
        EXPECT_FLOAT_EQ(out.a11, c.withAffine ? 2.0f : 1.0f);
    }
}

TEST(PaintParam, SetTransformationRotatesScalesAndSkews)
{
    KGLPaintParam param;
    KGLAffine m;
    param.SetTransformation(&m, 0, 0, 5, 7, 1, 1, 0, 90);
    EXPECT_EQ(param.pAffine, &m);
    EXPECT_NEAR(m.a11, 1, 1e-6);
    EXPECT_NEAR(m.a21, 0, 1e-6);
    EXPECT_NEAR(m.a12, 0, 1e-6);
    EXPECT_NEAR(m.a22, 1, 1e-6);
    EXPECT_NEAR(m.a13, 5, 1e-6);
    EXPECT_NEAR(m.a23, 7, 1e-6);

    // The origin lands on the destination, whatever the rotation and scale.
    param.SetTransformation(&m, 3, 4, 10, 20, 2, 0.5, 30, 90);
    float x, y;
    Apply(m, 3, 4, &x, &y);
    EXPECT_NEAR(x, 10, 1e-4);
    EXPECT_NEAR(y, 20, 1e-4);
}

TEST(PaintParam, TransparencyCombinesByMultiplyingOpacities)
{
    struct Case
    {
        uint32_t t, u, expected;
    } cases[] = {{128, 128, 192}, {0, 0, 0}, {0, 256, 256}, {300, 0, 256}, {64, 0, 64}};
    for (const Case &c : cases)
        EXPECT_EQ(kglCombineTransparency(c.t, c.u), c.expected) << c.t << " " << c.u;
}

TEST(PaintParameterContext, TransformationStack)
{
    RecordingTarget ctx;
    KGLAffine m;
    EXPECT_EQ(ctx.GetPaintFlags(), paintSmoothStretch);
    EXPECT_EQ(ctx.CurrentAffine(&m), 1);
    EXPECT_FLOAT_EQ(m.a11, 1.0f);
    EXPECT_EQ(ctx.CurrentTransparency(), 0);
    EXPECT_EQ(ctx.PopTransformation(), 1);

    // Append on an empty stack acts as a set and never pushes.
    const KGLAffine rotation = Affine(0, 1, -1, 0, 0, 0);
    EXPECT_EQ(ctx.AppendTransformation(rotation, 300), 0);
    EXPECT_EQ(ctx.CurrentTransparency(), 256);
    EXPECT_EQ(ctx.PopTransformation(), 0);
    EXPECT_EQ(ctx.PopTransformation(), 1);

    // The appended transformation is applied first.
    ctx.SetTransformation(rotation, 128);
    EXPECT_EQ(ctx.AppendTransformation(Affine(1, 0, 0, 1, 10, 0), 128), 0);
    EXPECT_EQ(ctx.CurrentAffine(&m), 0);
    float x, y;
    Apply(m, 0, 0, &x, &y);
    EXPECT_FLOAT_EQ(x, 0.0f);
    EXPECT_FLOAT_EQ(y, 10.0f);
    EXPECT_EQ(ctx.CurrentTransparency(), 192);
    EXPECT_EQ(ctx.SetTransformation(rotation, 300), 0);
    EXPECT_EQ(ctx.CurrentTransparency(), 256);

    // Push copies the top; pop restores it; reset empties everything.
    ctx.PushTransformation();
    ctx.SetTransformation(Affine(1, 0, 0, 1, 0, 0), 5);
    EXPECT_EQ(ctx.PopTransformation(), 0);
    ctx.CurrentAffine(&m);
    EXPECT_FLOAT_EQ(m.a21, 1.0f);
    EXPECT_EQ(ctx.CurrentTransparency(), 256);
    EXPECT_EQ(ctx.ResetTransformation(), 0);
    EXPECT_EQ(ctx.PopTransformation(), 1);

    // Push on an empty stack gives one identity level with transparency 0.
    EXPECT_EQ(ctx.PushTransformation(), 0);
    EXPECT_EQ(ctx.CurrentAffine(&m), 0);
    EXPECT_FLOAT_EQ(m.a11, 1.0f);
    EXPECT_EQ(ctx.CurrentTransparency(), 0);
    EXPECT_EQ(ctx.PopTransformation(), 0);
    EXPECT_EQ(ctx.CurrentAffine(&m), 1);

    EXPECT_EQ(ctx.SetPaintFlags(0x22), 0x22u);
    EXPECT_EQ(ctx.GetPaintFlags(), 0x22u);
}

TEST(PaintParameterContext, AttachTargetSetsTheViewPort)
{
    KGLSmartImage target;
    KGLImageInfo info = Info(formatARGB, 32, 40, 30);
    ASSERT_EQ(target.CreateBuffer(&info, bufferOnMemory, 1, 0), 0);
    RecordingTarget ctx;
    KGLImageRect view;

    EXPECT_EQ(ctx.AttachTargetImage(nullptr, nullptr, nullptr), 3);
    EXPECT_EQ(ctx.AttachTargetImage(&target, nullptr, nullptr), 0);
    EXPECT_EQ(ctx.GetTargetImage(), &target);
    ctx.GetViewPort(&view);
    EXPECT_EQ(view.w, 40);
    EXPECT_EQ(view.h, 30);

    struct Case
    {
        KGLImageRect rect;
        int result;
        KGLImageRect view;
    } cases[] = {
        {{10, 5, 100, 10}, 0, {10, 5, 30, 10}},
        {{-5, -5, 10, 10}, 0, {0, 0, 5, 5}},
        {{40, 0, 5, 5}, 1, {}},
        {{0, 0, 0x7FFFFFFF, 0x7FFFFFFF}, 0, {0, 0, 40, 30}},
    };
    for (const Case &c : cases)
    {
        EXPECT_EQ(ctx.AttachTargetImage(&target, &target, &c.rect), c.result);
        EXPECT_EQ(ctx.GetTargetZBuffer(), &target);
        if (c.result != 0)
            continue;
        ctx.GetViewPort(&view);
        EXPECT_EQ(view.x, c.view.x);
        EXPECT_EQ(view.y, c.view.y);
        EXPECT_EQ(view.w, c.view.w);
        EXPECT_EQ(view.h, c.view.h);
    }
    EXPECT_EQ(ctx.DetachTargetImage(), 0);
    EXPECT_EQ(ctx.GetTargetImage(), nullptr);
    EXPECT_EQ(ctx.GetTargetZBuffer(), nullptr);
}

TEST(PaintParameterContext, DrawMeshOfOneCellMakesTwoTriangleDraws)
{
    KGLSmartImage image;
    KGLImageInfo info = Info(formatARGB, 32, 8, 4);
    ASSERT_EQ(image.CreateBuffer(&info, bufferOnMemory, 1, 0), 0);
    RecordingTarget ctx;
    ctx.m_result = 1; // single failures do not fail the mesh
    KGLPaintParam param;
    param.nFlags = paintFunctionAdd;
    param.ptPaint = KGLPoint(1, 2);
    const float dst[] = {0, 0, 16, 0, 0, 8, 16, 8};

    EXPECT_EQ(ctx.DrawMesh(dst, nullptr, 1, 1, param, nullptr, nullptr), 3);
    EXPECT_EQ(ctx.DrawMesh(dst, nullptr, 1, 1, param, &image, nullptr), 0);
    ASSERT_EQ(ctx.m_draws.size(), 2u);
    EXPECT_EQ(ctx.m_draws[0].flags, paintFunctionAdd + 0x380);
    EXPECT_EQ(ctx.m_draws[1].flags, paintFunctionAdd + 0x80);
    const std::vector<float> first = {0, 0, 8, 0, 0, 4}, second = {8, 0, 0, 4, 8, 4};
    EXPECT_EQ(ctx.m_draws[0].vertices, first);
    EXPECT_EQ(ctx.m_draws[1].vertices, second);
    for (const Draw &d : ctx.m_draws)
    {
        EXPECT_FALSE(d.clipped);
        EXPECT_EQ(d.pImage, &image);
        // The source is doubled onto the destination.
        float x, y;
        Apply(d.affine, 8, 4, &x, &y);
        EXPECT_FLOAT_EQ(x, 16.0f);
        EXPECT_FLOAT_EQ(y, 8.0f);
    }

    // A zero-sized grid draws nothing.
    ctx.m_draws.clear();
    EXPECT_EQ(ctx.DrawMesh(dst, nullptr, 0, 1, param, &image, nullptr), 0);
    EXPECT_TRUE(ctx.m_draws.empty());

    // Coinciding source corners give a collapsed affine, not a fault.
    const float src[] = {2, 2, 2, 2, 2, 2, 2, 2};
    EXPECT_EQ(ctx.DrawMesh(dst, src, 1, 1, param, &image, nullptr), 0);
    ASSERT_EQ(ctx.m_draws.size(), 2u);
    for (const Draw &d : ctx.m_draws)
    {
        EXPECT_TRUE(std::isfinite(d.affine.a11) && std::isfinite(d.affine.a13));
        EXPECT_NEAR(d.affine.a11, 0, 1e-3);
    }

    // A 2 x 1 grid visits the cells left to right; only the last draw loses
    // the deferral bits.
    ctx.m_draws.clear();
    const float dst2[] = {0, 0, 1, 0, 2, 0, 0, 1, 1, 1, 2, 1};
    const KGLImageRect clip(0, 0, 4, 4);
    ctx.DrawMesh(dst2, nullptr, 2, 1, param, &image, &clip);
    ASSERT_EQ(ctx.m_draws.size(), 4u);
    EXPECT_EQ(ctx.m_draws[2].flags, paintFunctionAdd + 0x380);
    EXPECT_EQ(ctx.m_draws[3].flags, paintFunctionAdd + 0x80);
    EXPECT_FLOAT_EQ(ctx.m_draws[2].vertices[0], 2.0f);
}

TEST(PaintParameterContext, DrawImagesAndTriangle)
{
    RecordingTarget ctx;
    KGLPaintParam params[2];
    params[1].nFlags = paintFunctionMax;
    KGLImageObject *images[2] = {nullptr, nullptr};
    const KGLImageRect clips[2];
    EXPECT_EQ(ctx.DrawImages(0, nullptr, nullptr, nullptr), 0);
    ctx.m_result = 1;
    EXPECT_EQ(ctx.DrawImages(2, params, images, clips), 1);
    ASSERT_EQ(ctx.m_draws.size(), 2u);
    EXPECT_TRUE(ctx.m_draws[0].clipped);
    EXPECT_EQ(ctx.m_draws[1].flags, paintFunctionMax);
    ctx.m_draws.clear();
    EXPECT_EQ(ctx.DrawImages(2, params, images, nullptr), 1);
    EXPECT_FALSE(ctx.m_draws[1].clipped);

    ctx.m_draws.clear();
    ctx.m_result = 0;
    const float src[] = {0, 0, 1, 0, 0, 1}, dst[] = {5, 5, 5, 7, 3, 5};
    EXPECT_EQ(ctx.DrawImageTriangle(dst, src, params[1], nullptr), 0);
    ASSERT_EQ(ctx.m_draws.size(), 1u);
    EXPECT_EQ(ctx.m_draws[0].flags, paintFunctionMax | paintPolygonShaped);
    EXPECT_EQ(ctx.m_draws[0].vertices, std::vector<float>(src, src + 6));
    float x, y;
    Apply(ctx.m_draws[0].affine, 1, 0, &x, &y);
    EXPECT_FLOAT_EQ(x, 5.0f);
    EXPECT_FLOAT_EQ(y, 7.0f);
}

namespace {

// Collects what the engine writes to the debugger output while it lives.
class TraceCapture
{
public:
    TraceCapture() { m_previous = nslSetDebugOutputHook(&TraceCapture::Hook, this); }
    ~TraceCapture() { nslSetDebugOutputHook(m_previous, nullptr); }

    std::vector<std::string> m_texts;

private:
    static void Hook(const char *text, void *context) { static_cast<TraceCapture *>(context)->m_texts.push_back(text); }

    NSLDebugOutputHook m_previous;
};

// A recording target that counts the live instances, to show that an owned
// delegate is deleted.
class CountedTarget : public RecordingTarget
{
public:
    static inline int s_live = 0;
    CountedTarget() { ++s_live; }
    ~CountedTarget() override { --s_live; }
};

} // namespace

TEST(PaintContext, AnswersTypeQueriesThroughItsDelegate)
{
    RecordingTarget delegate;
    KGLPaintContext ctx(&delegate, false);
    EXPECT_STREQ(ctx.GetClassName(), "KovaraGL::KGLPaintContext");
    EXPECT_TRUE(ctx.IsKindOf(&KGLPaintContext::m_RuntimeClass));
    EXPECT_TRUE(ctx.IsKindOf(&KGLPaintContextInterface::m_RuntimeClass));
    EXPECT_TRUE(ctx.IsKindOf(&KSystem::KObject::m_RuntimeClass));
    EXPECT_TRUE(ctx.IsKindOf(&NSLObject::m_RuntimeClass));
    EXPECT_TRUE(ctx.IsKindOf(&KGLPaintParameterContext::m_RuntimeClass));
    EXPECT_FALSE(ctx.IsKindOf(&KGLImageObject::m_RuntimeClass));
    EXPECT_EQ(ctx.DynamicCast(&KGLPaintContext::m_RuntimeClass), static_cast<void *>(&ctx));
    EXPECT_EQ(ctx.DynamicCast(&KGLPaintParameterContext::m_RuntimeClass),
              static_cast<void *>(static_cast<KGLPaintParameterContext *>(&delegate)));
    EXPECT_EQ(ctx.DynamicCast(&KGLImageObject::m_RuntimeClass), nullptr);

    // A context that is its own delegate does not ask itself.
    KGLPaintContext self(nullptr, false);
    self.SetDelegate(&self, false);
    EXPECT_FALSE(self.IsKindOf(&KGLPaintParameterContext::m_RuntimeClass));
    EXPECT_EQ(self.DynamicCast(&KGLPaintParameterContext::m_RuntimeClass), nullptr);
    self.SetDelegate(nullptr, false);
}

TEST(PaintContext, ForwardsToItsDelegateAndOwnsItWhenTold)
{
    ASSERT_EQ(CountedTarget::s_live, 0);
    {
        CountedTarget *pDelegate = new CountedTarget;
        KGLPaintContext ctx(pDelegate, true);
        KGLAffine m;
        m.SetIdentity();
        EXPECT_EQ(ctx.SetTransformation(m, 300), 0);
        EXPECT_EQ(ctx.CurrentTransparency(), 256);
        EXPECT_EQ(pDelegate->CurrentTransparency(), 256);
        EXPECT_EQ(ctx.PushTransformation(), 0);
        EXPECT_EQ(ctx.PopTransformation(), 0);
        EXPECT_EQ(ctx.ResetTransformation(), 0);
        EXPECT_EQ(ctx.PopTransformation(), 1);
        EXPECT_EQ(ctx.SetPaintFlags(0x22), 0x22u);
        EXPECT_EQ(pDelegate->GetPaintFlags(), 0x22u);

        // DrawMesh of one cell: two DrawImage calls on the delegate, the
        // handle resolved to its inner image.
        KGLSmartImage inner;
        KGLImageInfo info = Info(formatARGB, 32, 8, 4);
        ASSERT_EQ(inner.CreateBuffer(&info, bufferOnMemory, 1, 0), 0);
        KGLImage handle;
        handle.SetImageObject(&inner);
        KGLPaintParam param;
        const float dst[] = {0, 0, 16, 0, 0, 8, 16, 8};
        EXPECT_EQ(ctx.DrawMesh(dst, nullptr, 1, 1, param, &handle, nullptr), 0);
        ASSERT_EQ(pDelegate->m_draws.size(), 2u);
        EXPECT_EQ(pDelegate->m_draws[0].flags, 0x380u);
        EXPECT_EQ(pDelegate->m_draws[1].flags, 0x80u);
        EXPECT_EQ(pDelegate->m_draws[0].pImage, &inner);
        // A cell whose source corners coincide does not fault.
        const float src[] = {1, 1, 1, 1, 1, 1, 1, 1};
        EXPECT_EQ(ctx.DrawMesh(dst, src, 1, 1, param, &handle, nullptr), 0);
        EXPECT_EQ(pDelegate->m_draws.size(), 4u);
        EXPECT_EQ(ctx.DrawImage(param, &handle, nullptr), 0);
        EXPECT_EQ(pDelegate->m_draws.back().pImage, &inner);

        // Replacing an owned delegate deletes it.
        RecordingTarget other;
        ctx.SetDelegate(&other, false);
        EXPECT_EQ(CountedTarget::s_live, 0);
        ctx.SetDelegate(new CountedTarget, true);
        EXPECT_EQ(CountedTarget::s_live, 1);
    }
    EXPECT_EQ(CountedTarget::s_live, 0);

    // Without a delegate every operation fails.
    KGLPaintContext empty(nullptr, false);
    EXPECT_EQ(empty.GetTargetImage(), nullptr);
    EXPECT_EQ(empty.FillClearTarget(0, 0), 1);
    KGLAffine m;
    EXPECT_EQ(empty.CurrentAffine(&m), 1);
    EXPECT_EQ(m.a11, 1.0f);
}

TEST(PaintContext, AttachedImagesAreAnsweredAsGivenAndTheDelegatesWrapped)
{
    KGLSmartImage target, zbuffer;
    KGLImageInfo info = Info(formatARGB, 32, 8, 4);
    ASSERT_EQ(target.CreateBuffer(&info, bufferOnMemory, 1, 0), 0);
    ASSERT_EQ(zbuffer.CreateBuffer(&info, bufferOnMemory, 1, 0), 0);
    KGLImage handle;
    handle.SetImageObject(&target);
    RecordingTarget delegate;
    KGLPaintContext ctx(&delegate, false);

    EXPECT_EQ(ctx.AttachTargetImage(&handle, &zbuffer, nullptr), 0);
    EXPECT_EQ(ctx.GetTargetImage(), &handle);
    EXPECT_EQ(ctx.GetTargetZBuffer(), &zbuffer);
    EXPECT_EQ(delegate.GetTargetImage(), &target);
    KGLImageRect view;
    EXPECT_EQ(ctx.GetViewPort(&view), 0);
    EXPECT_EQ(view.w, 8);

    // Attached on the delegate directly: answered through the wrappers,
    // which do not own the images.
    EXPECT_EQ(ctx.DetachTargetImage(), 0);
    EXPECT_EQ(ctx.GetTargetImage(), nullptr);
    EXPECT_EQ(ctx.GetTargetZBuffer(), nullptr);
    delegate.AttachTargetImage(&target, &zbuffer, nullptr);
    KGLImageObject *pWrapped = ctx.GetTargetImage();
    ASSERT_NE(pWrapped, nullptr);
    EXPECT_NE(pWrapped, &target);
    EXPECT_EQ(pWrapped->GetImageObject(), &target);
    KGLImageInfo wrappedInfo;
    EXPECT_EQ(pWrapped->GetImageInfo(&wrappedInfo), 0);
    EXPECT_EQ(wrappedInfo.width, 8);
    EXPECT_EQ(ctx.GetTargetZBuffer()->GetImageObject(), &zbuffer);

    // A new delegate forgets the attached images.
    ctx.AttachTargetImage(&handle, nullptr, nullptr);
    RecordingTarget other;
    ctx.SetDelegate(&other, false);
    EXPECT_EQ(ctx.GetTargetImage(), nullptr);
}

TEST(PaintContext, TracesImagesThatDoNotResolve)
{
    RecordingTarget delegate;
    KGLPaintContext ctx(&delegate, false);
    KGLImage empty;
    KGLPaintParam param;
    const float dst[] = {0, 0, 16, 0, 0, 8, 16, 8};
    {
        TraceCapture trace;
        EXPECT_EQ(ctx.AttachTargetImage(&empty, &empty, nullptr), 3);
        EXPECT_EQ(ctx.DrawImage(param, &empty, nullptr), 0);
        EXPECT_EQ(ctx.DrawMesh(dst, nullptr, 1, 1, param, &empty, nullptr), 3);
        // Null images are passed on without a trace.
        EXPECT_EQ(ctx.AttachTargetImage(nullptr, nullptr, nullptr), 3);
        const std::vector<std::string> expect = {
            "failed to GetImageObject for target at KGLPaintContext::AttachTargetImage\n",
            "failed to GetImageObject for z buffer at KGLPaintContext::AttachTargetImage\n",
            "failed to GetImageObjectat KGLPaintContext::DrawImage\n",
            "failed to GetImageObjectat KGLPaintContext::DrawImage\n",
        };
        EXPECT_EQ(trace.m_texts, expect);
    }
    ASSERT_EQ(delegate.m_draws.size(), 1u);
    EXPECT_EQ(delegate.m_draws[0].pImage, nullptr);
    // The attached object is remembered as given.
    ctx.AttachTargetImage(&empty, nullptr, nullptr);
    EXPECT_EQ(ctx.GetTargetImage(), &empty);
}
