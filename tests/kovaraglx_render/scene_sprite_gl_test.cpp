// The scene sprite on a real device (a hidden window's OpenGL context,
// llvmpipe under Wine): a multisampled buffer renders into its render-target
// images and resolves into its plain image, which shows what a plain
// buffer shows.
#include "base/nsl_win32.h"

#include "common/kovaraglx/render/kglx3d_scene_sprite.h"
#include "common/kovaraglx/render/kglx_sprite_depth_drawer.h"
#include "threed/render/device/k3d_opengl_buffered_renderer.h"
#include "common/kovaraglx/sprite/kglx_sprite_buffer.h"
#include "tests/threed_render_device/gl_buffered_support.h"
#include "threed/render/k3d_render_buffer.h"
#include "threed/scene/k3d_scene_camera.h"
#include "threed/scene/k3d_scene_model_item.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using namespace KovaraGL;
using namespace gltest;

constexpr int32_t kSize = 64;
constexpr float kScreen = 64;

class SceneSpriteLive : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_pContext = new CountingContext(true);
        if (s_pContext->Start(nullptr) != 0)
        {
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
            GTEST_SKIP() << "no OpenGL context";
    }
    static CountingContext *s_pContext;
};

CountingContext *SceneSpriteLive::s_pContext = nullptr;

// A flat-coloured quad of the four view-space corners.
void RecordQuad(K3DRenderBuffer &buffer, K3DMaterial &material, const K3DVector corners[4], uint32_t rgb)
{
    K3DFloatVector4 positions[4];
    Color3D colors[4];
    for (int i = 0; i < 4; ++i)
    {
        positions[i] = K3DFloatVector4(corners[i], 0);
        colors[i] = Color3D(0, rgb);
    }
    const uint32_t indices[6] = {0, 1, 2, 2, 1, 3};
    buffer.AddIndexedTriangleList(&material, 0, 2, 4, positions, nullptr, nullptr, colors, indices);
}

void SetUpView(K3DScene &scene, K3DScene::Camera &camera)
{
    K3DProjectionParam projection;
    projection.xCenter = kSize / 2;
    projection.yCenter = kSize / 2;
    projection.zScreen = kScreen;
    scene.SetProjection(projection);
    scene.SetClearColor((int32_t)0xFF000000u, true);
    camera.SetEye(K3DVector(0, 0, 0));
    camera.SetTarget(K3DVector(0, 0, 1));
    camera.SetTop(K3DVector(0, -1, 0));
    scene.GetRootSpace().AddItem(&camera);
    scene.SetCamera(&camera);
}

// The view-space depth of the tilted plane z = 300 + 2x at the pixel's ray,
// and of the flat plane z = 300.
double TiltedDepth(int32_t px)
{
    // The ray through the pixel centre: x = (px + 0.5 - 32) / 64 * z.
    const double k = (px + 0.5 - kSize / 2) / kScreen;
    return 300 / (1 - 2 * k);
}

// A scene sprite holding the red plane z = 300 + 2x, drawn into its
// buffer of the flags.
struct TiltedSprite
{
    K3DSurfaceAttribute plain{0, 0, 0, 0.0f};
    K3DMaterial material{plain};
    K3DRenderBuffer model;
    K3DSceneSprite sprite;
    K3DScene::Camera camera;
    K3DScene::ModelItem item;
    TiltedSprite()
    {
        const K3DVector tilted[4] = {K3DVector(-140, -300, 20), K3DVector(140, -300, 580), K3DVector(-140, 300, 20),
                                     K3DVector(140, 300, 580)};
        RecordQuad(model, material, tilted, 0xFF0000);
        SetUpView(sprite, camera);
        item.SetModel(&model);
        sprite.GetRootSpace().AddItem(&item);
    }
    ~TiltedSprite()
    {
        sprite.GetRootSpace().RemoveAllItems();
        sprite.ReleaseBuffer();
    }
    bool Draw(uint64_t nFlags)
    {
        if (sprite.CreateBuffer(kSize, kSize, 0, 32, nFlags, true, false, K3DRenderContext::rendererOpenGLBuffered) !=
            0)
            return false;
        // Multisampled: the scene renders into the render-target images.
        EXPECT_EQ(nFlags != 0, sprite.GetBuffer()->IsRenderThrough());
        sprite.PostUpdateFrame();
        sprite.InvalidateRect(nullptr);
        sprite.Draw(-1);
        sprite.OnPostPaint(-1);
        sprite.GetBuffer()->GetContext().Finish();
        return true;
    }
};

// The tilted plane drawn by a scene sprite whose buffer has the flags; the
// picture of its plain image.
std::unique_ptr<KGLSmartImage> DrawTilted(uint64_t nFlags)
{
    TiltedSprite tilted;
    auto copy = MakeImage(formatRGB, kSize, kSize);
    if (tilted.Draw(nFlags))
    {
        KGLImage &own = tilted.sprite.GetBuffer()->GetImage();
        for (int32_t y = 0; y < kSize; ++y)
            for (int32_t x = 0; x < kSize; ++x)
            {
                KGLImageBuffer *p = copy->GetImageBuffer();
                *reinterpret_cast<uint32_t *>(p->ptrBuffer + y * p->pitchLine + x * 4) = WordAt(own, x, y);
            }
    }
    return copy;
}

TEST_F(SceneSpriteLive, MultisampledBufferResolvesIntoItsPlainImage)
{
    auto single = DrawTilted(0);
    auto multi = DrawTilted(0x400);
    int nRed = 0;
    for (int32_t y = 0; y < kSize; ++y)
        for (int32_t x = 0; x < kSize; ++x)
        {
            // The plane covers the pixels left of where it leaves the view.
            const uint32_t a = WordAt(*single, x, y), b = WordAt(*multi, x, y);
            nRed += (a & 0xFFFFFF) == 0xFF0000;
            // Away from the plane's edge both show the same.
            const bool bEdge = std::fabs(TiltedDepth(x)) > 550 || std::fabs(TiltedDepth(x)) < 25;
            if (!bEdge)
            {
                EXPECT_LE(ChannelDistance(a, b), 2) << "pixel " << x << ", " << y;
            }
        }
    EXPECT_GT(nRed, kSize * kSize / 4);
}

// The sprite's picture of the red plane z = 300 + 2x, drawn by the depth
// drawer (or, without its sprite, plainly) on the screen plane into a
// parent target that already holds a green quad at z = 300 with its depth:
// with the sprite's depth the red shows where its plane is nearer, left of
// the crossing at x = 0, and green elsewhere (the sprite's background lies
// at the far plane); drawn plainly the picture covers the quad.
TEST_F(SceneSpriteLive, DepthDrawnImageCrossesTheParentsQuad)
{
    TiltedSprite tilted;
    ASSERT_TRUE(tilted.Draw(0));
    K3DSceneSprite &sprite = tilted.sprite;
    ASSERT_TRUE(sprite.GetBuffer()->HasDepthImage());

    const K3DVector flat[4] = {K3DVector(-200, -300, 300), K3DVector(200, -300, 300), K3DVector(-200, 300, 300),
                               K3DVector(200, 300, 300)};
    const uint32_t indices[6] = {0, 1, 2, 2, 1, 3};
    K3DFloatVector4 positions[4];
    Color3D colors[4];
    for (int i = 0; i < 4; ++i)
        positions[i] = K3DFloatVector4(flat[i], 0), colors[i] = Color3D(0, 0x00FF00);
    for (const bool bWithDepth : {true, false})
    {
        auto target = MakeImage(formatRGB, kSize, kSize);
        auto depth = MakeImage(formatZ, kSize, kSize);
        K3DOpenGLBufferedRenderer parent(s_pContext);
        ASSERT_EQ(0, parent.AttachTargetImage(target.get(), depth.get(), nullptr));
        parent.SetProjectionScreen(K3DFloatVector(kSize / 2, kSize / 2, kScreen), 1.0, 1.0);
        parent.FillClearTarget(0xFF000000u, 0);
        parent.Begin3DRenderer(0, 0);
        parent.AddIndexedTriangleList(&tilted.material, 0, 2, 4, positions, nullptr, nullptr, colors, indices);
        parent.End3DRenderer(0, 0);
        parent.Flush();
        KGLSpriteDepthDrawer drawer;
        drawer.AttachSprite(bWithDepth ? &sprite : nullptr);
        // On the screen plane, in front of the quad, depth-tested.
        PaintAt at(1, 0, 0, paintWithZOrder);
        at.param.zOrder = kScreen;
        drawer.Draw(&parent, at.param, &sprite.GetBuffer()->GetImage());
        parent.Flush();
        ASSERT_EQ(0, parent.Finish());
        int nWrong = 0;
        for (int32_t x = 0; x < kSize; ++x)
        {
            const double z = TiltedDepth(x);
            const bool bRedPlane = z > 0 && z < 580;
            if (bWithDepth && std::fabs(z - 300) < 10)
                continue;
            const uint32_t want =
                bWithDepth ? (bRedPlane && z < 300 ? 0xFF0000u : 0x00FF00u) : (bRedPlane ? 0xFF0000u : 0x000000u);
            for (int32_t y = 0; y < kSize; ++y)
                nWrong += ChannelDistance(WordAt(*target, x, y), want) > 2;
        }
        EXPECT_EQ(0, nWrong) << (bWithDepth ? "depth drawn" : "drawn plainly");
        parent.DetachTargetImage();
    }
}

} // namespace
