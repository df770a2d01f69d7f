// The sprite depth drawer against a recording render context and a device
// double: when it draws plainly, what it hands the shader and in which
// order, its look-ups of the device's shader, and the device's release.
#include "common/kovaraglx/render/kglx_sprite_depth_drawer.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaraglx/sprite/kglx_sprite_buffer.h"
#include "scene_sprite_test_support.h"
#include "tests/threed/support/recording_render_context.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace KovaraGL;
using namespace scene_sprite_test;
using threed_test::RecordingRenderContext;

// The calls of the context without the device look-ups.
std::vector<std::string> Drawing(const RecordingRenderContext &context)
{
    std::vector<std::string> calls;
    for (const std::string &call : context.m_calls)
        if (call.rfind("GetRenderDevice", 0) != 0)
            calls.push_back(call.substr(0, call.find('(')));
    return calls;
}

const std::vector<std::string> kPlain = {"PushTransformation", "DrawImage", "PopTransformation"};

TEST(SpriteDepthDrawer, IsMadeByNameAndDuplicatesEmpty)
{
    NSLObject *pObject = KGLObject::NewObject(L"KovaraGL::KGLSpriteDepthDrawer");
    ASSERT_NE(nullptr, pObject);
    auto *pDrawer = static_cast<KGLSpriteDepthDrawer *>(pObject->DynamicCast(&KGLSpriteDepthDrawer::m_RuntimeClass));
    ASSERT_NE(nullptr, pDrawer);
    EXPECT_TRUE(pDrawer->IsKindOf(&KGLSpriteDrawer::m_RuntimeClass));
    Log log;
    ShaderDevice device(log);
    KGLSprite sprite;
    pDrawer->AttachSprite(&sprite);
    RecordingRenderContext context;
    context.Script("GetRenderDevice", static_cast<K3DRenderDevice *>(&device));
    KGLImage image;
    pDrawer->Draw(&context, KGLPaintParam(), &image);
    EXPECT_EQ(&sprite, pDrawer->GetSprite());
    EXPECT_EQ(&device, pDrawer->GetDevice());
    KGLObject *pCopy = pDrawer->Duplicate();
    auto *pDuplicate = static_cast<KGLSpriteDepthDrawer *>(pCopy->DynamicCast(&KGLSpriteDepthDrawer::m_RuntimeClass));
    ASSERT_NE(nullptr, pDuplicate);
    EXPECT_EQ(nullptr, pDuplicate->GetSprite());
    EXPECT_EQ(nullptr, pDuplicate->GetDevice());
    EXPECT_EQ(nullptr, pDuplicate->GetShader());
    EXPECT_EQ(nullptr, pDuplicate->GetDepthShader());
    delete pCopy;
    delete pObject;
}

TEST(SpriteDepthDrawer, NullImageLeavesTheContextAlone)
{
    KGLSpriteDepthDrawer drawer;
    RecordingRenderContext context;
    drawer.Draw(&context, KGLPaintParam(), nullptr);
    EXPECT_TRUE(context.m_calls.empty());
}

// A buffered sprite with a depth image, whose buffer context answers the
// perspective matrix (2 on the diagonal) when asked.
struct DepthSprite
{
    KGLSprite sprite;
    RecordingRenderContext *pBufferRenderer = new RecordingRenderContext;
    explicit DepthSprite(bool bDepth, bool bPerspective)
    {
        sprite.CreateBuffer(8, 8, 0, 32, 0, bDepth, false, 1);
        K4DFloatMatrix m(2, 2, 2, 2);
        pBufferRenderer->Script("GetPerspectiveMatrix", bPerspective);
        sprite.GetBuffer()->SetRenderer(pBufferRenderer, true);
        m_matrix = m;
    }
    K4DFloatMatrix m_matrix;
};

TEST(SpriteDepthDrawer, DrawsPlainlyWhereADepthPieceIsMissing)
{
    const struct
    {
        const char *pszCase;
        bool bSprite, bDepth, bPerspective, bDevice;
        int nKind;
    } cases[] = {
        {"no sprite", false, true, true, true, 1},          {"no depth image", true, false, true, true, 1},
        {"no perspective", true, true, false, true, 1},     {"no shader", true, true, true, true, 0},
        {"shader without face", true, true, true, true, 2}, {"no device", true, true, true, false, 1},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.pszCase);
        Log log;
        ShaderDevice device(log);
        device.m_nKind = c.nKind;
        DepthSprite depth(c.bDepth, c.bPerspective);
        KGLSpriteDepthDrawer drawer;
        if (c.bSprite)
            drawer.AttachSprite(&depth.sprite);
        RecordingRenderContext context;
        if (c.bDevice)
            context.Script("GetRenderDevice", static_cast<K3DRenderDevice *>(&device));
        KGLImage image;
        drawer.Draw(&context, KGLPaintParam(), &image);
        drawer.Draw(&context, KGLPaintParam(), &image);
        EXPECT_EQ((std::vector<std::string>{"PushTransformation", "DrawImage", "PopTransformation",
                                            "PushTransformation", "DrawImage", "PopTransformation"}),
                  Drawing(context));
        EXPECT_TRUE(log.empty());
        // The device is asked for its shader once, not at every draw.
        EXPECT_EQ(c.bDevice ? 1 : 0, device.m_nLookups);
    }
}

TEST(SpriteDepthDrawer, HandsDepthAndMatrixToTheShaderUnderItsSection)
{
    Log log;
    ShaderDevice device(log);
    DepthSprite depth(true, true);
    KGLSpriteDepthDrawer drawer;
    drawer.AttachSprite(&depth.sprite);
    RecordingRenderContext context;
    context.Script("GetRenderDevice", static_cast<K3DRenderDevice *>(&device));
    KGLImage image;
    drawer.Draw(&context, KGLPaintParam(), &image);
    EXPECT_EQ(&device.m_depth, drawer.GetShader());
    EXPECT_EQ((std::vector<std::string>{"PushTransformation", "AttachCustomShader", "DrawImage", "PopTransformation"}),
              Drawing(context));
    // The depth image, the matrix and the apply inside the section; the
    // draw after it (the section is free again).
    EXPECT_EQ((Log{"depth held", "other matrix held", "apply held"}), log);
    EXPECT_EQ(0, device.m_depth.GetShaderSection().GetLockCount());
}

TEST(SpriteDepthDrawer, LooksTheShaderUpAgainWhenTheDeviceGoes)
{
    Log log;
    ShaderDevice first(log), second(log);
    KGLSpriteDepthDrawer drawer;
    RecordingRenderContext context;
    KGLImage image;
    context.Script("GetRenderDevice", static_cast<K3DRenderDevice *>(&first));
    drawer.Draw(&context, KGLPaintParam(), &image);
    drawer.Draw(&context, KGLPaintParam(), &image);
    EXPECT_EQ(1, first.m_nLookups);
    context.Script("GetRenderDevice", static_cast<K3DRenderDevice *>(&second));
    drawer.Draw(&context, KGLPaintParam(), &image);
    EXPECT_EQ(1, second.m_nLookups);
    // The device released: a device then made at the same address is a new
    // one, whose shader is looked up afresh.
    second.NotifyReleaseDevice();
    EXPECT_EQ(nullptr, drawer.GetDevice());
    EXPECT_EQ(nullptr, drawer.GetShader());
    EXPECT_EQ(nullptr, drawer.GetDepthShader());
    drawer.Draw(&context, KGLPaintParam(), &image);
    EXPECT_EQ(2, second.m_nLookups);
    // The drawer left the first device's list when it moved on.
    EXPECT_EQ(nullptr, first.GetFirstNotify()->GetNext());
}

TEST(SpriteDepthDrawer, LeavesTheNotifyListWhenItDies)
{
    Log log;
    ShaderDevice device(log);
    RecordingRenderContext context;
    context.Script("GetRenderDevice", static_cast<K3DRenderDevice *>(&device));
    KGLImage image;
    {
        KGLSpriteDepthDrawer drawer;
        drawer.Draw(&context, KGLPaintParam(), &image);
        EXPECT_NE(nullptr, device.GetFirstNotify()->GetNext());
    }
    EXPECT_EQ(nullptr, device.GetFirstNotify()->GetNext());
    device.NotifyReleaseDevice();
}

} // namespace
