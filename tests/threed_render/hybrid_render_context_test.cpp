// The hybrid render context: 2D on the partner, 3D on the standard
// renderer, and the moves of the target between them.
#include "threed/render/k3d_hybrid_render_context.h"

#include "base/nsl_debug_output.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/render/kgl_standard_render_context.h"

#include "../threed/support/recording_render_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KovaraGL;
using threed_test::RecordingRenderContext;

namespace {

// The hook keeps the raw address of this object as its context, so a capture must not be copied or
// moved while it is installed. The destructor sets the hook to null and does not bring back an
// earlier one, so captures must not be nested.
class TraceCapture
{
public:
    TraceCapture() { nslSetDebugOutputHook(&TraceCapture::Receive, this); }
    ~TraceCapture() { nslSetDebugOutputHook(nullptr, nullptr); }

    std::vector<std::string> m_texts;

private:
    static void Receive(const char *pszText, void *pContext)
    {
        static_cast<TraceCapture *>(pContext)->m_texts.push_back(pszText);
    }
};

// The names of the calls since mark.
std::vector<std::string> CallNames(const RecordingRenderContext &recorder, size_t mark = 0)
{
    std::vector<std::string> names;
    // Each recorded call reads as a name followed by its arguments in brackets, and the text
    // before the first bracket is kept. An entry without a bracket stays whole, since find then
    // gives npos. A mark equal to the number of calls gives an empty list.
    for (size_t i = mark; i < recorder.m_calls.size(); ++i)
        names.push_back(recorder.m_calls[i].substr(0, recorder.m_calls[i].find('(')));
    return names;
}

} // namespace

TEST(HybridRenderContext, SoftwareTargetsStayOnTheStandardRenderer)
{
    KGLImage software;
    ASSERT_EQ(software.CreateImage(16, 16, 0x4000001, 32, 0x100, 1, 0), 0);
    ASSERT_NE(software.GetBufferFlags() & 0x100, 0u);
    auto *pPartner = new RecordingRenderContext;
    K3DHybridRenderContext context(new KGLStandardRenderContext(), pPartner);
    ASSERT_EQ(context.AttachTargetImage(&software, nullptr, nullptr), 0);
    EXPECT_FALSE(context.IsPartnerMode());
    EXPECT_EQ(context.GetTargetImage(), &software);
    KGLImageRect view;
    ASSERT_EQ(context.GetViewPort(&view), 0);
    EXPECT_EQ(view.w, 16);
    // The mark is taken after the attach, so only the 3D bracket and the fill inside it are held
    // against the empty list.
    const size_t mark = pPartner->m_calls.size();
    context.Begin3DRenderer(0, 0);
    context.FillRectangle(0, 0, 4, 4, 0xFFFFFFFF, 0, 0);
    context.End3DRenderer(0, 0);
    EXPECT_EQ(CallNames(*pPartner, mark), std::vector<std::string>{});
    context.DetachTargetImage();
}

TEST(HybridRenderContext, ThePartnerHandsTheTargetOverFor3D)
{
    KGLImage device; // no inner object: not a software image
    auto *pPartner = new RecordingRenderContext;
    // The partner's viewport starts at 1, 2 while the rectangle attached below starts at 0, 0, so
    // the x of 1 read after the 3D part can only be the partner's answer.
    pPartner->m_viewport = KGLImageRect(1, 2, 30, 40);
    K3DHybridRenderContext context(new KGLStandardRenderContext(), pPartner);
    TraceCapture trace;
    const KGLImageRect rect(0, 0, 30, 40);
    context.AttachTargetImage(&device, &device, &rect);
    EXPECT_TRUE(context.IsPartnerMode());
    EXPECT_EQ(context.GetTargetImage(), &device);
    // The standard renderer traces an image without an inner object when it is attached, so
    // silence here shows that only the partner received the target.
    EXPECT_TRUE(trace.m_texts.empty());

    // Transformations and paint flags reach both.
    KGLAffine affine;
    affine.SetIdentity();
    context.SetTransformation(affine, 64);
    context.SetPaintFlags(0x20);
    EXPECT_EQ(static_cast<K3DRenderContextInterface *>(context.GetRenderer())->CurrentTransparency(), 64);
    EXPECT_EQ(context.GetRenderer()->GetPaintFlags(), 0x20u);
    size_t mark = pPartner->m_calls.size();
    // The size minus 2 picks the last two calls. Reading the standard renderer's state above adds
    // nothing to the partner's record.
    EXPECT_EQ(CallNames(*pPartner, mark - 2), (std::vector<std::string>{"SetTransformation", "SetPaintFlags"}));

    mark = pPartner->m_calls.size();
    context.Begin3DRenderer(0, 0);
    EXPECT_FALSE(context.IsPartnerMode());
    // Begin3DRenderer gives the target to the standard renderer, whose attach traces once for the
    // target and once for the z buffer, because both are the same image without an inner object.
    // Partner mode ends all the same.
    EXPECT_EQ(trace.m_texts, (std::vector<std::string>{
                                 "failed to GetImageObject for target at KGLRenderContext::AttachTargetImage\n",
                                 "failed to GetImageObject for z buffer at KGLRenderContext::AttachTargetImage\n"}));
    context.FillClearTarget(0, 0);
    context.End3DRenderer(0, 0);
    // Finish comes before the detach so that the partner's pending drawing is done before the
    // target moves; the attach is the return in End3DRenderer. FillClearTarget is missing from the
    // list because the standard renderer took it.
    EXPECT_EQ(CallNames(*pPartner, mark),
              (std::vector<std::string>{"Finish", "DetachTargetImage", "AttachTargetImage"}));
    // The partner answers again.
    KGLImageRect view;
    context.GetViewPort(&view);
    EXPECT_EQ(view.x, 1);
    EXPECT_EQ(view.h, 40);
    EXPECT_EQ(pPartner->LastCall().substr(0, 11), "GetViewPort");

    // 2D goes to the partner with the image as given; on the standard
    // renderer an image without an inner object is traced.
    trace.m_texts.clear();
    KGLPaintParam param;
    mark = pPartner->m_calls.size();
    context.DrawImage(param, &device, nullptr);
    EXPECT_EQ(CallNames(*pPartner, mark), std::vector<std::string>{"DrawImage"});
    context.Begin3DRenderer(0, 0);
    // Begin3DRenderer has just traced its two attach messages again; without this they would stand
    // before those of the draw calls.
    trace.m_texts.clear();
    EXPECT_EQ(context.DrawImage(param, &device, nullptr), 1);
    const float points[8] = {0, 0, 1, 0, 0, 1, 1, 1};
    context.DrawMesh(points, nullptr, 1, 1, param, &device, nullptr);
    EXPECT_EQ(trace.m_texts, (std::vector<std::string>{"failed to GetImageObject at KGLRenderContext::DrawImage\n",
                                                       "failed to GetImageObjectat KGLRenderContext::DrawImage\n"}));
    context.End3DRenderer(0, 0);
}

TEST(HybridRenderContext, TypeQueriesFallThroughToThePartner)
{
    K3DHybridRenderContext context(new KGLStandardRenderContext(), new RecordingRenderContext);
    EXPECT_TRUE(context.IsKindOf(&K3DHybridRenderContext::m_RuntimeClass));
    EXPECT_TRUE(context.IsKindOf(&K3DRenderContext::m_RuntimeClass));
    EXPECT_TRUE(context.IsKindOf(&KGLStandardRenderContext::m_RuntimeClass));
    EXPECT_TRUE(context.IsKindOf(&RecordingRenderContext::m_RuntimeClass));
    EXPECT_EQ(context.DynamicCast(&K3DRenderContext::m_RuntimeClass), &context);
    // A class that the hybrid context is itself gives its own address, as above; a class it lacks
    // is passed on, and the cast then gives the partner's address.
    EXPECT_EQ(context.DynamicCast(&RecordingRenderContext::m_RuntimeClass), context.GetPartner());
    EXPECT_STREQ(context.GetClassName(), "KovaraGL::K3DHybridRenderContext");

    // Both parts may be null: the renderer is then null and a drawing call answers 1 instead of
    // reaching through it.
    K3DHybridRenderContext bare(nullptr, nullptr);
    EXPECT_EQ(bare.GetRenderer(), nullptr);
    EXPECT_EQ(bare.FillClearTarget(0, 0), 1);
    K3DHybridRenderContext standard;
    EXPECT_TRUE(standard.GetRenderer() != nullptr &&
                standard.GetRenderer()->IsKindOf(&KGLStandardRenderContext::m_RuntimeClass));
}
