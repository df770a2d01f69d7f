// The depth function's translucent instances drawn by the OpenGL renderer
// (llvmpipe here): a row of translucent instances behind an opaque wall,
// drawn by a depth_func controller with "no_test", still shows over the
// wall; with "compare" the wall hides it.  Checked pixel by pixel, away
// from the edges, against the two quads' projected rectangles.
#include <gtest/gtest.h>

#include "tests/support/threed_composer/composition_run.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/extra/k3d_depth_func_controller.h"
#include "threed/composer/extra/k3d_item_instancing.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_surface_attribute.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <cstdlib>
#include <memory>
#include <vector>

using namespace KovaraGL;
typedef K3DSceneComposer SC;

namespace {

constexpr int32_t kWidth = 128;
constexpr int32_t kHeight = 96;
constexpr double kScreen = 128;
constexpr uint32_t kWallColor = 0xC03020;
constexpr uint32_t kRowColor = 0x20E040;

K3DModelBuffer *NewQuad(float x0, float y0, float x1, float y1, float z, uint32_t nColor)
{
    static K3DSurfaceAttribute s_plain(0, 0, 0, 0.0f);
    static K3DMaterial s_untextured(s_plain);
    const K3DFloatVector4 positions[4] = {K3DFloatVector4(x0, y0, z, 0), K3DFloatVector4(x1, y0, z, 0),
                                          K3DFloatVector4(x1, y1, z, 0), K3DFloatVector4(x0, y1, z, 0)};
    const Color3D colors[4] = {Color3D(0, nColor), Color3D(0, nColor), Color3D(0, nColor), Color3D(0, nColor)};
    const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    K3DModelBuffer *pModel = new K3DModelBuffer;
    pModel->AddIndexedTriangleList(&s_untextured, 0, 2, 4, positions, nullptr, nullptr, colors, indices);
    return pModel;
}

// An item drawing three translucent instances of a quad side by side at
// depth 300 through its instance list, so its multi-renderers take part.
class InstanceRowItem : public SC::ItemBasicSerializer
{
public:
    InstanceRowItem() : ItemBasicSerializer(L"test_instance_row", &ItemCommonSerializer::s_itemTable)
    {
        m_pModel.reset(NewQuad(-30, -20, 30, 20, 0, kRowColor));
        for (int i = 0; i < 3; ++i)
        {
            K4DFloatMatrix m(1, 1, 1, 1);
            m.m[0][3] = (float)(-60 + 60 * i);
            m.m[2][3] = 300.0f;
            m_matrices.push_back(m);
            m_colors.push_back(Color3D(0x80FFFFFFu, 0));
        }
    }
    static NSLObject *CreateObject() { return static_cast<KGLObject *>(new InstanceRowItem()); }
    void Render(K3DScene *, K3DRenderContextInterface *pContext, uint32_t, uint32_t) override
    {
        const uint32_t words[4] = {0, 0, 0, 0xFFFFFFFFu};
        m_list.DrawInstances(0, pContext, this, m_pModel.get(), 0, words, (int32_t)m_matrices.size(), m_matrices.data(),
                             m_colors.data(), 0, 0);
    }

    K3DItemInstancingSerializer m_list;
    std::unique_ptr<K3DModelBuffer> m_pModel;
    std::vector<K4DFloatMatrix> m_matrices;
    std::vector<Color3D> m_colors;
};

const NSLRuntimeClass kInstanceRowClass = {"InstanceRowItem", &SC::ItemBasicSerializer::m_RuntimeClass,
                                           &InstanceRowItem::CreateObject};
const K3DCompositionTypeRecord kInstanceRowRecord = {L"test_instance_row", &kInstanceRowClass};

int Channel(uint32_t c, int n)
{
    return (int)((c >> (8 * n)) & 0xFF);
}

bool Near(uint32_t a, uint32_t b, int nTolerance)
{
    for (int n = 0; n < 3; ++n)
        if (std::abs(Channel(a, n) - Channel(b, n)) > nTolerance)
            return false;
    return true;
}

// A rectangle of the view plane (x, y at depth z) on the screen, with a
// margin: > 0 inside by the margin, < 0 outside by it.
struct Rect
{
    double x0, y0, x1, y1;
    Rect(double ax0, double ay0, double ax1, double ay1, double z)
        : x0(kWidth / 2 + ax0 * kScreen / z), y0(kHeight / 2 + ay0 * kScreen / z), x1(kWidth / 2 + ax1 * kScreen / z),
          y1(kHeight / 2 + ay1 * kScreen / z)
    {}
    bool Inside(double x, double y, double m) const { return x > x0 + m && x < x1 - m && y > y0 + m && y < y1 - m; }
    bool Outside(double x, double y, double m) const { return x < x0 - m || x > x1 + m || y < y0 - m || y > y1 + m; }
};

} // namespace

TEST(DepthFuncPicture, TranslucentInstancesBehindTheWall)
{
    KGLWin32OpenGLContext context;
    if (context.Start(nullptr) != 0)
        GTEST_SKIP() << "no OpenGL context here: " << (context.GetFailure() != nullptr ? context.GetFailure() : "?");
    const Rect wall(-40, -30, 40, 30, 200), row(-90, -20, 90, 20, 300);
    for (const wchar_t *pwszMode : {L"no_test", L"compare"})
    {
        const bool bShows = std::wstring(pwszMode) == L"no_test";
        SCOPED_TRACE(bShows ? "no_test" : "compare");
        K3DCompositionManager manager;
        manager.RegisterItemType(&kInstanceRowRecord);
        nolvix_test::CompositionRun run(&manager);
        const std::wstring strDocument =
            L"<scene><compositions><composition id=\"main\" frames_per_sec=\"60\" frame_scale=\"1\" "
            L"screen_width=\"128\" screen_height=\"96\" pars_center_x=\"64\" pars_center_y=\"48\" screen_z=\"128\" "
            L"fill_back_color=\"true\" back_color=\"000000\" default_camera=\"cam\"><space id=\"\"><children>"
            L"<camera id=\"cam\"><camera_target value=\"0 0 100\"/><camera_top value=\"0 -1 0\"/></camera>"
            L"<model id=\"wall\"><model value=\"wall\"/><item_class value=\"static_item1\"/></model>"
            L"<test_instance_row id=\"row\"><item_class value=\"effect_item\"/><controllers><depth_func id=\"d\">"
            L"<transparent_depth value=\"" +
            std::wstring(pwszMode) +
            L"\"/></depth_func></controllers></test_instance_row></children></space></composition></compositions>"
            L"</scene>";
        ASSERT_EQ(0, run.LoadText(strDocument));
        ASSERT_EQ(0, run.Composer().GetAssets().AddRecord(
                         L"wall", static_cast<K3DRenderBufferInterface *>(NewQuad(-40, -30, 40, 30, 200, kWallColor)),
                         L"model", L"wall.mdfx", L"", nullptr));
        ASSERT_TRUE(run.Create(L"main"));
        run.Composition()->ApplySceneSettings(&run.Scene(), kWidth, kHeight);
        ASSERT_NE(nullptr, run.Item(L"row"));
        ASSERT_NE(nullptr, run.Item(L"row")->FindController(L"d"));
        run.Step(1);
        std::vector<uint32_t> pixels;
        ASSERT_EQ(0, run.Render(3, kWidth, kHeight, pixels));

        int nWallOnly = 0, nRowOnly = 0, nBoth = 0, nWrong = 0;
        uint32_t rowOnly = 0;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
            {
                const double px = x + 0.5, py = y + 0.5;
                const uint32_t c = pixels[(size_t)y * kWidth + x] & 0xFFFFFF;
                const bool bInWall = wall.Inside(px, py, 2), bOutWall = wall.Outside(px, py, 2);
                const bool bInRow = row.Inside(px, py, 2), bOutRow = row.Outside(px, py, 2);
                if (bInWall && bOutRow)
                {
                    ++nWallOnly;
                    nWrong += Near(c, kWallColor, 2) ? 0 : 1;
                }
                else if (bOutWall && bInRow)
                {
                    if (nRowOnly++ == 0)
                        rowOnly = c;
                    nWrong += Near(c, rowOnly, 2) && !Near(c, 0, 16) ? 0 : 1;
                }
                else if (bInWall && bInRow)
                {
                    ++nBoth;
                    // Over the wall only where the depth test is off.
                    nWrong += bShows != Near(c, kWallColor, 2) ? 0 : 1;
                }
                else if (bOutWall && bOutRow)
                    nWrong += Near(c, 0, 2) ? 0 : 1;
            }
        EXPECT_GT(nWallOnly, 200);
        EXPECT_GT(nRowOnly, 150);
        EXPECT_GT(nBoth, 300);
        EXPECT_EQ(0, nWrong) << std::hex << "centre " << pixels[(size_t)48 * kWidth + 64] << " row "
                             << pixels[(size_t)48 * kWidth + 10];
    }
    context.Stop();
}
