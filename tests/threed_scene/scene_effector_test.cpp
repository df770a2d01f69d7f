// Scene effectors on doubles of the render device, its renderers and the
// effect shaders: what each effect draws, in which order and with which
// parameters, and what makes it draw nothing.
#include "scene_effect_support.h"

#include "common/kovaragl/kgl_image_operation.h"
#include "threed/scene/k3d_scene_effector.h"

#include <gtest/gtest.h>

#include <random>

using namespace KovaraGL;
using namespace scene_test;

namespace {

// The three images share one size, so sizes in the log can be worked out from the default 640 x
// 480: halving both sides gives 320 x 240.
struct Picture
{
    KGLImage colour, glow, depth;
    explicit Picture(int32_t w = 640, int32_t h = 480)
    {
        colour.CreateImage(w, h, 0, 32, 0, 1, 0);
        glow.CreateImage(w, h, 0, 32, 0, 1, 0);
        depth.CreateImage(w, h, 0, 32, 0, 1, 0);
    }
};

// Runs one DrawLayer on a fresh context and device; the shared log.
struct EffectRun
{
    // Declaration order is construction order: the device is built on the log, and the context on
    // the log and the device's name table, so neither may move above what it uses.
    Log log;
    EffectDevice device{log};
    EffectContext context{log, "scene", device.m_names};
    Picture picture;
    K3DScene scene;

    EffectRun()
    {
        context.m_pDevice = &device;
        device.m_names[&picture.colour] = "colour";
        device.m_names[&picture.glow] = "glow";
        device.m_names[&picture.depth] = "depth";
    }
    void Draw(K3DSceneDrawLayerEffector &effector, uint32_t nImages = 2, bool bDepth = true)
    {
        // Channel 0 is the picture and channel 1 the glow source. nImages may not exceed 2, the
        // length of this array; passing 1 keeps the glow channel from the effector.
        KGLImageObject *images[2] = {&picture.colour, &picture.glow};
        effector.DrawLayer(&scene, &context, images, nImages, bDepth ? &picture.depth : nullptr);
    }
};

} // namespace

// With a sampling scale of 2 the first pass halves the width (640 to 320) and blurs along x, the
// second halves the height (480 to 240) and blurs along y. The last draw scales work1 by 2 both
// ways, so 320 x 240 covers the full picture again.
TEST(SceneEffector, GlowBlursAtHalfSizeAndLaysItOver)
{
    EffectRun run;
    K3DScene::EmissiveGlowEffector glow;
    EXPECT_EQ(glow.GetLayerChannels(), 2u);
    run.Draw(glow);
    const Log expected = {
        "new renderer",
        "blur deviation 12",
        "blur gain 1",
        "blur shader on",
        "blur direction 2 0",
        "blur target work0 320 480",
        "blur clear",
        "blur draw glow flags 10 t 0 affine 0.5 0 0 1 0.25 0",
        "blur detach",
        "blur direction 0 2",
        "blur target work1 320 240",
        "blur clear",
        "blur draw work0 flags 10 t 0 affine 1 0 0 0.5 0 0.25",
        "blur detach",
        "blur shader off",
        "scene draw work1 flags 80000010 t 192 affine 2 0 0 2 0 0 rect 320 240",
    };
    EXPECT_EQ(run.log, expected);
    EXPECT_GE(glow.GetBlurStage().GetWork(0).GetHeight(), 480);

    // The renderer and the work images are kept for the next frame.
    run.log.clear();
    run.Draw(glow);
    EXPECT_EQ(std::count(run.log.begin(), run.log.end(), "new renderer"), 0);
}

// Each row starts from a working setup (alpha 0.25, blur 12, channel 1, capacity 0x200, shader
// present, two images) and spoils one thing. A new run per row makes an empty log proof that not
// even a renderer was created.
TEST(SceneEffector, GlowDrawsNothingWithoutWhatItNeeds)
{
    const struct
    {
        const char *pszName;
        float alpha, blur;
        int32_t nChannel;
        uint32_t nCapacity;
        bool bShader;
        uint32_t nImages;
    } cases[] = {
        {"alpha 0", 0, 12, 1, 0x200, true, 2},
        {"blur 0", 0.25f, 0, 1, 0x200, true, 2},
        {"no extra channels", 0.25f, 12, 1, 0, true, 2},
        {"no blur shader", 0.25f, 12, 1, 0x200, false, 2},
        {"channel not given", 0.25f, 12, 1, 0x200, true, 1},
        {"channel 32", 0.25f, 12, 32, 0x200, true, 2},
        {"channel -1", 0.25f, 12, -1, 0x200, true, 2},
    };
    for (const auto &c : cases)
    {
        EffectRun run;
        run.context.m_nCapacity = c.nCapacity;
        run.device.m_bBlur = c.bShader;
        K3DScene::EmissiveGlowEffector glow;
        glow.SetAlpha(c.alpha);
        glow.SetBlur(c.blur);
        glow.SetSourceChannel(c.nChannel);
        run.Draw(glow, c.nImages);
        EXPECT_TRUE(run.log.empty()) << c.pszName << ": " << (run.log.empty() ? "" : run.log[0]);
    }
    // Channels beyond a word cannot be asked for.
    K3DScene::EmissiveGlowEffector glow;
    // The channel becomes a bit in a 32-bit mask, and shifting by -1 or 32 is undefined in C++, so
    // such channels have to answer 0 without a shift. Channel 31 still fits, as 0x80000000.
    for (int32_t n : {-1, 32, 1000})
    {
        glow.SetSourceChannel(n);
        EXPECT_EQ(glow.GetLayerChannels(), 0u) << n;
    }
    glow.SetSourceChannel(31);
    EXPECT_EQ(glow.GetLayerChannels(), 0x80000000u);
    glow.SetSourceChannel(0);
    EXPECT_EQ(glow.GetLayerChannels(), 0u);
}

TEST(SceneEffector, GlowSamplingScaleKeepsWorkAreasPositive)
{
    K3DScene::EmissiveGlowEffector glow;
    for (float v : {0.0f, -2.0f})
    {
        // The scale divides the picture size, so zero or a negative value must not get through;
        // after both the getter still reads 2.
        glow.SetSamplingScale(v);
        EXPECT_EQ(glow.GetSamplingScale(), 2.0f) << v;
    }
    // A scale far above the picture still blurs into one pixel at least.
    EffectRun run;
    // 640 / 10000 and 480 / 10000 both fall below one pixel; the work sizes are held at 1 so that
    // the passes keep a target.
    glow.SetSamplingScale(10000.0f);
    run.Draw(glow);
    EXPECT_NE(std::find(run.log.begin(), run.log.end(), "blur target work1 1 1"), run.log.end());
}

TEST(SceneEffector, DepthOfField)
{
    {
        EffectRun run;
        K3DScene::DepthOfFieldEffector dof;
        run.Draw(dof, 2, false);
        EXPECT_TRUE(run.log.empty());
        run.device.m_bDepth = false;
        run.Draw(dof);
        EXPECT_TRUE(run.log.empty());
    }
    EffectRun run;
    K4DFloatMatrix p;
    p.m[2][2] = 1.5f;
    p.m[2][3] = -20.0f;
    run.scene.SetPerspectiveMatrix(p);
    K3DScene::DepthOfFieldEffector dof;
    EXPECT_EQ(dof.GetLayerChannels(), 0u);
    run.Draw(dof);
    // Unlike the glow, both blur passes run at full size with direction steps of 1. The blur
    // shader is switched off before the depth texture, focus and perspective are set, and these
    // are set before the scene shader goes on for the final draw.
    const Log expected = {
        "new renderer",
        "blur shader on",
        "blur deviation 4",
        "blur direction 1 0",
        "blur target work0 640 480",
        "blur clear",
        "blur draw colour flags 0 t 0",
        "blur detach",
        "blur direction 0 1",
        "blur target work1 640 480",
        "blur clear",
        "blur draw work0 flags 0 t 0",
        "blur detach",
        "blur shader off",
        "depth texture",
        "focus depth 1000",
        "focus range 1000 2000",
        "perspective 1.5 -20",
        "scene shader on",
        "scene draw work1 flags 0 t 0 rect 640 480",
        "scene shader off",
    };
    EXPECT_EQ(run.log, expected);
}

TEST(SceneEffector, Curtain)
{
    // The packed multiply is a per-byte multiply for every alpha.
    std::mt19937 random(209);
    // Alpha 256 is included because it stands for the unchanged colour: 255 * 256 >> 8 = 255,
    // where an alpha of 255 would give 254.
    for (int32_t alpha = 0; alpha <= 256; ++alpha)
        for (int i = 0; i < 1000; ++i)
        {
            const uint32_t c = (uint32_t)random();
            uint32_t expected = 0;
            // The plain byte loop is the reference: for a byte of 0x80 and alpha 128 it gives 128
            // * 128 >> 8 = 64. A carry running from one packed byte into its neighbour would
            // differ from it.
            for (int shift = 0; shift < 32; shift += 8)
                expected |= ((((c >> shift) & 0xFF) * (uint32_t)alpha) >> 8) << shift;
            ASSERT_EQ(K3DScene::CurtainEffector::ScaleColor(c, alpha), expected) << alpha << " " << c;
        }
    EXPECT_EQ(K3DScene::CurtainEffector::ScaleColor(0xFFFFFFFF, -5), 0u);
    EXPECT_EQ(K3DScene::CurtainEffector::ScaleColor(0xFF804020, 999), 0xFF804020u);

    {
        EffectRun run;
        K3DScene::CurtainEffector curtain;
        EXPECT_EQ(curtain.GetLayerChannels(), 0u);
        run.device.m_bBlur = false;
        run.Draw(curtain);
        EXPECT_TRUE(run.log.empty());
    }
    EffectRun run;
    // Turning the blur shader off shows that the curtain does without it. Alpha 256 leaves the
    // colour unscaled, and the rectangle reaches 10 beyond the picture on each side: -10 and 640 +
    // 10 = 650.
    run.device.m_bBlur = false;
    K3DScene::CurtainEffector curtain;
    curtain.SetCurtainColor(0xFFFF0000);
    curtain.SetCurtainAlpha(256);
    run.Draw(curtain);
    EXPECT_EQ(run.log, Log{"scene fill -10 -10 650 490 FFFF0000"});
}

// Moves every vertex 5 to the right.
class ShiftOperator : public K3DScene::MeshOperator
{
public:
    void ApplyToVertex(K3DFloatVector4 *p, Color3D *, K2DFloatVector *, const K3DSceneGridSize &, uint32_t) override
    {
        p->x += 5;
    }
};

size_t CountCalls(const SceneContext &context, const std::string &prefix)
{
    return (size_t)std::count_if(context.m_calls.begin(), context.m_calls.end(),
                                 [&](const std::string &call) { return call.rfind(prefix, 0) == 0; });
}

TEST(SceneEffector, LayeredEffects)
{
    EffectRun run;
    K3DScene::LayeredEffector layered;
    EXPECT_TRUE(layered.IsKindOf(&NSLObject::m_RuntimeClass));
    EXPECT_FALSE(layered.IsKindOf(&KSystem::KObject::m_RuntimeClass));
    KGLImageObject *images[1] = {&run.picture.colour};
    layered.Draw(&run.scene, &run.context, images, 1, nullptr);
    EXPECT_EQ(run.log, Log{"scene draw colour flags 0 t 128"});

    K3DScene::LayeredMeshEffector mesh;
    // A grid of 4 x 3 cells has 5 x 4 = 20 vertices and 4 * 3 * 2 = 24 triangles. Vertex 6 is row
    // 1, column 1, at x = 640 / 4 = 160 and y = 480 / 3 = 160.
    mesh.SetGridSize({4, 3});
    mesh.Draw(&run.scene, &run.context, images, 1, nullptr);
    ASSERT_EQ(mesh.GetPositions().GetLength(), 20u);
    EXPECT_EQ(mesh.GetTexCoords()[6].x, 160.0f);
    EXPECT_EQ(mesh.GetTexCoords()[6].y, 160.0f);
    EXPECT_EQ(mesh.GetPositions()[6].x, 160.0f);
    EXPECT_EQ(mesh.GetPositions()[6].z, 1000.0f);
    EXPECT_EQ(mesh.GetMaterial().GetTexture(0), &run.picture.colour);
    EXPECT_EQ(CountCalls(run.context, "AddIndexedTriangleList"), 1u);
    const std::string &draw =
        *std::find_if(run.context.m_calls.begin(), run.context.m_calls.end(),
                      [](const std::string &c) { return c.rfind("AddIndexedTriangleList", 0) == 0; });
    EXPECT_NE(draw.find(", 0, 24, 20, "), std::string::npos) << draw;

    mesh.AddMeshOperator(new ShiftOperator);
    mesh.Draw(&run.scene, &run.context, images, 1, nullptr);
    EXPECT_EQ(mesh.GetPositions()[6].x, 165.0f);
    EXPECT_EQ(mesh.GetPositions()[19].x, 645.0f);

    // Grids from scripts are counted in 64 bits; above 2^20 vertices
    // nothing is sized or drawn.
    for (K3DSceneGridSize size :
         {K3DSceneGridSize{2000, 2000}, K3DSceneGridSize{0xFFFFFFFFu, 1}, K3DSceneGridSize{0x10000u, 0x10000u}})
    {
        // 2001 * 2001 is plainly over the limit. The other two look small in 32 bits: 0xFFFFFFFF +
        // 1 wraps to 0, and 0x10001 * 0x10001 to 131073, which would pass a 32-bit check.
        EffectRun big;
        K3DScene::LayeredMeshEffector huge;
        huge.SetGridSize(size);
        huge.Draw(&big.scene, &big.context, images, 1, nullptr);
        EXPECT_EQ(CountCalls(big.context, "AddIndexedTriangleList"), 0u) << size.nColumns;
        EXPECT_EQ(huge.GetPositions().GetLength(), 0u) << size.nColumns;
    }
}
