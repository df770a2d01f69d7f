// A picture through the composition runner: a quad whose material's texture
// is one source of an atlas draws the same before and after the atlas
// procedure re-pointed that source into the atlas (software renderer,
// exact); the OpenGL renderer, now sampling the atlas, draws what it drew
// from the texture itself, within 2 per channel.
#include "tests/threed_items/items_fixture.h"

#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/items/k3d_resource_atlas_texture_proc.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_surface_attribute.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

using namespace KovaraGL;
typedef K3DSceneComposer SC;

namespace {

constexpr int32_t kWidth = 128;
constexpr int32_t kHeight = 96;

KGLImage *Checkers()
{
    KGLImage *pImage = new KGLImage;
    pImage->CreateImage(16, 16, formatARGB, 32, 0, 1, 0);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            pImage->SetPixelColor(x, y, ((x + y) & 1) != 0 ? 0xFFE04020u : 0xFF2040E0u);
    return pImage;
}

// The checkers show: the colours of the quad's middle.
size_t MiddleColours(const std::vector<uint32_t> &pixels)
{
    std::set<uint32_t> colours;
    for (int32_t y = 40; y < 56; ++y)
        for (int32_t x = 56; x < 72; ++x)
            colours.insert(pixels[(size_t)y * kWidth + x] & 0xFFFFFF);
    return colours.size();
}

class ResourcePictureTest : public items_test::ItemsFixture
{
protected:
    // The scene drawn by the renderer kind, the atlas procedure run first
    // or not.
    std::vector<uint32_t> Picture(int32_t nKind, bool fAtlas)
    {
        const std::wstring strDocument =
            L"<scene><compositions><composition id=\"main\" total_frames=\"1000\" frames_per_sec=\"60\" "
            L"frame_scale=\"1\" screen_width=\"128\" screen_height=\"96\" pars_center_x=\"64\" pars_center_y=\"48\" "
            L"screen_z=\"128\" fill_back_color=\"true\" back_color=\"000000\" default_camera=\"cam\"><space "
            L"id=\"\"><children><camera id=\"cam\"><camera_target value=\"0 0 100\"/><camera_top value=\"0 -1 "
            L"0\"/></camera><model id=\"q\"><model "
            L"value=\"quad\"/></model></children></space></composition></compositions>"
            L"</scene>";
        std::vector<uint32_t> pixels;
        EXPECT_EQ(0, m_run->LoadText(strDocument));
        KGLImage *pTexture = Checkers();
        SC &composer = m_run->Composer();
        EXPECT_EQ(0, composer.AddAsset(L"tex", pTexture, L"image", L"", L"", nullptr));
        m_material.SetTexture(pTexture, 0, textureMain, 1.0f, 0.0f, L"tex");
        const K3DFloatVector4 positions[4] = {K3DFloatVector4(-30, -30, 256, 0), K3DFloatVector4(30, -30, 256, 0),
                                              K3DFloatVector4(30, 30, 256, 0), K3DFloatVector4(-30, 30, 256, 0)};
        // The inner half of the texture, clear of its edges.
        const K2DFloatVector uvs[4] = {K2DFloatVector(0.25f, 0.25f), K2DFloatVector(0.75f, 0.25f),
                                       K2DFloatVector(0.75f, 0.75f), K2DFloatVector(0.25f, 0.75f)};
        const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
        K3DModelBuffer *pModel = new K3DModelBuffer;
        pModel->AddIndexedTriangleList(&m_material, 0, 2, 4, positions, nullptr, uvs, nullptr, indices);
        EXPECT_EQ(0, composer.GetAssets().AddRecord(L"quad", static_cast<K3DRenderBufferInterface *>(pModel), L"model",
                                                    L"quad.mdfx", L"", nullptr));
        if (fAtlas)
        {
            auto *pAtlas = new K3DResourceAtlasTextureProc;
            pAtlas->SetParameterString(K3DResourceAtlasTextureProc::paramFirstReference, L"tex");
            EXPECT_EQ(0, composer.AddProcedureAsset(L"atlas", pAtlas, L"image", L"", nullptr));
            EXPECT_NE(nullptr, composer.GetAssets().GetImage(L"atlas"));
            EXPECT_EQ(composer.GetAssets().GetImage(L"atlas")->GetImageBuffer(),
                      kglGetRootImageBuffer(pTexture->GetImageBuffer()));
        }
        EXPECT_TRUE(m_run->Create(L"main"));
        m_run->Composition()->ApplySceneSettings(&m_run->Scene(), kWidth, kHeight);
        m_run->Step();
        EXPECT_EQ(0, m_run->Render(nKind, kWidth, kHeight, pixels));
        return pixels;
    }

    K3DMaterial m_material{K3DSurfaceAttribute(shadingTextureMapping, 0xFFFFFF, 0, 0.0f)};
};

TEST_F(ResourcePictureTest, ATextureDrawsTheSameThroughItsAtlas)
{
    const std::vector<uint32_t> before = Picture(2, false);
    const std::vector<uint32_t> after = Picture(2, true);
    ASSERT_EQ((size_t)kWidth * kHeight, before.size());
    EXPECT_TRUE(before == after);
    EXPECT_EQ(2u, MiddleColours(after));
    KGLWin32OpenGLContext context;
    if (context.Start(nullptr) != 0)
    {
        std::printf("note: no OpenGL context here, the software pictures alone are checked\n");
        return;
    }
    const std::vector<uint32_t> openglBefore = Picture(3, false);
    const std::vector<uint32_t> opengl = Picture(3, true);
    context.Stop();
    ASSERT_EQ(after.size(), opengl.size());
    ASSERT_EQ(after.size(), openglBefore.size());
    // The OpenGL picture through the atlas matches the one of the texture
    // itself (the rasterisers differ along the checkers' edges, so the
    // renderers are compared with themselves).
    int nDiffering = 0;
    for (size_t i = 0; i < after.size(); ++i)
        for (int nShift = 0; nShift < 24; nShift += 8)
            if (std::abs((int)((openglBefore[i] >> nShift) & 0xFF) - (int)((opengl[i] >> nShift) & 0xFF)) > 2)
            {
                ++nDiffering;
                break;
            }
    EXPECT_EQ(0, nDiffering);
}

} // namespace
