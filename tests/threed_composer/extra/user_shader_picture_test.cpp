// A user shader drawn by the OpenGL renderer (llvmpipe here): a quad whose
// shader definition's fragment stage writes its colour uniform shows that
// colour, the uniform edited as a colour parameter (0 to 255), and the
// program is built once for the device.
#include <gtest/gtest.h>

#include "tests/support/threed_composer/composition_run.h"
#include "tests/threed_composer/extra/user_shader_fixture.h"
#include "common/kovara/ksys_xml_document.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/extra/k3d_user_shader_controller.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_user_shader.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_surface_attribute.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <cstdlib>
#include <vector>

using namespace KovaraGL;
typedef K3DSceneComposer SC;

namespace {

// The same size as screen_width and screen_height in the document below, so a unit of the
// composition's screen is one pixel of the picture.
constexpr int32_t kWidth = 128;
constexpr int32_t kHeight = 96;

// Byte n of the pixel, counted from the lowest. For 0x28C878 this gives 120, 200 and 40 for n = 0,
// 1 and 2.
int Channel(uint32_t c, int n)
{
    return (int)((c >> (8 * n)) & 0xFF);
}

// A white quad at depth 256 covering x -30..30, y -20..20 (60 x 40 pixels on
// the screen around its centre).
void AddQuad(SC &composer, const wchar_t *pwszId)
{
    // Static because the model buffer is given the material's address and is used after this
    // function returns. The attribute comes first, since the material is built from it.
    static K3DSurfaceAttribute s_plain(0, 0, 0, 0.0f);
    static K3DMaterial s_untextured(s_plain);
    const K3DFloatVector4 positions[4] = {K3DFloatVector4(-60, -40, 256, 0), K3DFloatVector4(60, -40, 256, 0),
                                          K3DFloatVector4(60, 40, 256, 0), K3DFloatVector4(-60, 40, 256, 0)};
    const Color3D colors[4] = {Color3D(0, 0xFFFFFF), Color3D(0, 0xFFFFFF), Color3D(0, 0xFFFFFF), Color3D(0, 0xFFFFFF)};
    // Two triangles that share the diagonal from corner 0 to corner 2; the 2 and 4 in the call
    // below are the triangle and vertex counts.
    const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    K3DModelBuffer *pModel = new K3DModelBuffer;
    pModel->AddIndexedTriangleList(&s_untextured, 0, 2, 4, positions, nullptr, nullptr, colors, indices);
    ASSERT_EQ(0, composer.GetAssets().AddRecord(pwszId, static_cast<K3DRenderBufferInterface *>(pModel), L"model",
                                                L"quad.mdfx", L"", nullptr));
}

} // namespace

TEST(UserShaderPicture, TheQuadShowsItsColourUniform)
{
    KGLWin32OpenGLContext context;
    if (context.Start(nullptr) != 0)
        GTEST_SKIP() << "no OpenGL context here: " << (context.GetFailure() != nullptr ? context.GetFailure() : "?");
    nolvix_test::CompositionRun run;
    // The parameter element is "ufid_" followed by the uniform's name, tint, and its 40 200 120
    // must replace the definition's default white. The black background lets any spill outside the
    // quad show up.
    const std::wstring strDocument =
        L"<scene><compositions><composition id=\"main\" frames_per_sec=\"60\" frame_scale=\"1\" screen_width=\"128\" "
        L"screen_height=\"96\" pars_center_x=\"64\" pars_center_y=\"48\" screen_z=\"128\" fill_back_color=\"true\" "
        L"back_color=\"000000\" default_camera=\"cam\"><space id=\"\"><children><camera id=\"cam\">"
        L"<camera_target value=\"0 0 100\"/><camera_top value=\"0 -1 0\"/></camera>"
        L"<model id=\"q\"><model value=\"quad\"/><controllers><user_shader id=\"u\">"
        L"<shader_id value=\"ush221_colour\"/><ufid_tint value=\"40 200 120\"/></user_shader></controllers></model>"
        L"</children></space></composition></compositions></scene>";
    // Reading the document empties its assets: the quad and the shader come
    // after it, before the composition is built.
    ASSERT_EQ(0, run.LoadText(strDocument));
    AddQuad(run.Composer(), L"quad");
    KSystem::KXMLDocument definition;
    ASSERT_EQ(0, definition.ParseText(UserShaderFixtures::k_colour_quad, nullptr));
    // The pointer is kept after the asset is handed over, to count its program entries once
    // pictures have been drawn.
    auto *pAsset = new SC::UserShader(L"ush221_colour");
    ASSERT_EQ(0, pAsset->ReadShader(definition.GetChild(L"shader")));
    ASSERT_EQ(0, run.Composer().GetAssets().AddRecord(L"ush221_colour", pAsset, L"shader_def", L"", L"", nullptr));
    ASSERT_TRUE(run.Create(L"main"));
    run.Composition()->ApplySceneSettings(&run.Scene(), kWidth, kHeight);
    SC::ItemSerializer *pItem = run.Item(L"q");
    ASSERT_NE(nullptr, pItem);
    auto *pShader = KSystem::TypedCast<K3DUserShaderController>(pItem->FindController(L"u"));
    ASSERT_NE(nullptr, pShader);
    ASSERT_EQ(3, pShader->GetParameterCount());
    run.Step(1);

    // The second picture must find the program made for the first: the entry count stays at 1,
    // where a rebuild for each picture would raise it.
    for (int nPicture = 0; nPicture < 2; ++nPicture)
    {
        SCOPED_TRACE(nPicture);
        std::vector<uint32_t> pixels;
        ASSERT_EQ(0, run.Render(3, kWidth, kHeight, pixels));
        ASSERT_NE(nullptr, pShader->GetProgram());
        EXPECT_EQ(1u, pAsset->GetEntryCount());
        // Inside the quad (two pixels in from its edges) the uniform's
        // colour, outside the background.
        int nInside = 0, nWrong = 0;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
            {
                const uint32_t c = pixels[(size_t)y * kWidth + x];
                // Screen distance 128 over depth 256 halves the quad: 60 becomes 30 and 40 becomes
                // 20. Around the centre (64, 48) that is x 34 to 94 and y 28 to 68. Pixels within
                // two of an edge belong to neither test, so the rasteriser's edge rules do not
                // matter.
                const bool bInside = x >= 34 + 2 && x < 94 - 2 && y >= 28 + 2 && y < 68 - 2;
                const bool bOutside = x < 34 - 2 || x >= 94 + 2 || y < 28 - 2 || y >= 68 + 2;
                // The lowest byte of a pixel is blue, so the colour 40 200 120 is listed
                // backwards. A difference of 1 is allowed for rounding between 0 to 255 and the
                // shader's 0 to 1.
                const int expected[3] = {120, 200, 40};
                for (int n = 0; n < 3; ++n)
                {
                    if (bInside && std::abs(Channel(c, n) - expected[n]) > 1)
                        ++nWrong;
                    if (bOutside && Channel(c, n) > 1)
                        ++nWrong;
                }
                nInside += bInside ? 1 : 0;
            }
        // The inner area is 56 x 36 = 2016 pixels. This guards against a mistake in the bounds
        // that would leave nothing to compare and let the test pass.
        EXPECT_GT(nInside, 1500);
        // On failure the pixel at the quad's centre, (64, 48), is printed in hexadecimal.
        EXPECT_EQ(0, nWrong) << std::hex << pixels[(size_t)48 * kWidth + 64];
    }
    context.Stop();
}
