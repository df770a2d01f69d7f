// Pictures through the composition runner: two coloured quads, the second
// shown by a visibility-flag controller whose variable a timeline
// controller's `let` lines set at frames 10 and 20, drawn at frames 5, 15
// and 25 by the software renderer and by the OpenGL renderer.
#include "tests/threed_items/items_fixture.h"

#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/items/k3d_dynamic_camera.h"
#include "threed/scene/k3d_scene_camera.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_surface_attribute.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace KovaraGL;
typedef K3DSceneComposer SC;
using items_test::AddQuad;

namespace {

constexpr int32_t kWidth = 128;
constexpr int32_t kHeight = 96;
constexpr uint32_t kColorA = 0xD06050;
constexpr uint32_t kColorB = 0x60C070;

// Whether every channel of the two words is within the tolerance.
bool Near(uint32_t a, uint32_t b, int nTolerance = 2)
{
    for (int nShift = 0; nShift < 24; nShift += 8)
        if (std::abs((int)((a >> nShift) & 0xFF) - (int)((b >> nShift) & 0xFF)) > nTolerance)
            return false;
    return true;
}

// The pixels of a 9 x 9 block around the point, each near the colour.
bool BlockIs(const std::vector<uint32_t> &pixels, int32_t cx, int32_t cy, uint32_t nColor)
{
    for (int32_t y = cy - 4; y <= cy + 4; ++y)
        for (int32_t x = cx - 4; x <= cx + 4; ++x)
            if (!Near(pixels[(size_t)y * kWidth + x], nColor))
                return false;
    return true;
}

class CompositionPictureTest : public items_test::ItemsFixture
{};

TEST_F(CompositionPictureTest, TheSecondQuadShowsBetweenTheTwoLetLines)
{
    StartScripting();
    SetFlag(L"show", false);
    const std::wstring strDocument =
        L"<scene><compositions><composition id=\"main\" total_frames=\"1000\" frames_per_sec=\"60\" frame_scale=\"1\" "
        L"screen_width=\"128\" screen_height=\"96\" pars_center_x=\"64\" pars_center_y=\"48\" screen_z=\"128\" "
        L"fill_back_color=\"true\" back_color=\"000000\" default_camera=\"cam\"><space id=\"\"><controllers>" +
        items_test::Timeline(L"t", {{10, L"let show = true"}, {20, L"let show = false"}}) +
        L"</controllers><children><camera id=\"cam\"><camera_target value=\"0 0 100\"/><camera_top value=\"0 -1 "
        L"0\"/></camera><model id=\"a\"><model value=\"quad_a\"/></model><model id=\"b\"><model value=\"quad_b\"/>"
        L"<controllers><quick_vis_flag id=\"v\"><default_flag value=\"invisible\"/><flag_expr0 value=\"show\"/>"
        L"</quick_vis_flag></controllers></model></children></space></composition></compositions></scene>";
    // Reading the document empties its assets: the quads come after it.
    ASSERT_EQ(0, m_run->LoadText(strDocument));
    AddQuad(m_run->Composer(), L"quad_a", -60, -10, kColorA);
    AddQuad(m_run->Composer(), L"quad_b", 10, 60, kColorB);
    ASSERT_TRUE(m_run->Create(L"main"));
    m_run->Composition()->ApplySceneSettings(&m_run->Scene(), kWidth, kHeight);

    const struct
    {
        int nFrame;
        bool fShown;
    } kFrames[] = {{5, false}, {15, true}, {25, false}};
    // The OpenGL renderer draws on the context current on its thread; where
    // none can be made, the software pictures are checked alone.
    KGLWin32OpenGLContext context;
    bool fOpenGL = context.Start(nullptr) == 0;
    if (!fOpenGL)
        std::printf("note: no OpenGL context here (%s), the software pictures alone are checked\n",
                    context.GetFailure() != nullptr ? context.GetFailure() : "?");
    int nFrame = 0;
    for (const auto &shot : kFrames)
    {
        m_run->Step(shot.nFrame - nFrame);
        nFrame = shot.nFrame;
        SCOPED_TRACE(testing::Message() << "frame " << nFrame);
        ASSERT_EQ((double)nFrame, Comp().GetPosition());
        std::vector<uint32_t> software, opengl;
        ASSERT_EQ(0, m_run->Render(2, kWidth, kHeight, software));
        EXPECT_TRUE(BlockIs(software, 46, 48, kColorA));
        EXPECT_TRUE(BlockIs(software, 81, 48, shot.fShown ? kColorB : 0));
        EXPECT_TRUE(BlockIs(software, 6, 6, 0));
        if (!fOpenGL)
            continue;
        ASSERT_EQ(0, m_run->Render(3, kWidth, kHeight, opengl));
        // The renderers agree away from the quads' edges.
        int nDiffering = 0;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
            {
                const bool fEdge = (y >= 30 && y <= 66) && ((x >= 32 && x <= 36) || (x >= 57 && x <= 61) ||
                                                            (x >= 67 && x <= 71) || (x >= 92 && x <= 96));
                const bool fEdgeRow = (y >= 31 && y <= 35) || (y >= 61 && y <= 65);
                if (!fEdge && !fEdgeRow && !Near(software[(size_t)y * kWidth + x], opengl[(size_t)y * kWidth + x]))
                    ++nDiffering;
            }
        EXPECT_EQ(0, nDiffering);
    }
    if (fOpenGL)
        context.Stop();
}

} // namespace

namespace {

// A dynamic camera moved by its offset controller draws what a plain camera
// placed at the moved position draws.
class CameraPictureTest : public items_test::ItemsFixture
{
protected:
    std::vector<uint32_t> Picture(const std::wstring &strCamera, const K3DVector *pOffset, int32_t nKind)
    {
        const std::wstring strDocument =
            L"<scene><compositions><composition id=\"main\" total_frames=\"1000\" frames_per_sec=\"60\" "
            L"frame_scale=\"1\" screen_width=\"128\" screen_height=\"96\" pars_center_x=\"64\" pars_center_y=\"48\" "
            L"screen_z=\"128\" fill_back_color=\"true\" back_color=\"000000\"><space id=\"\"><children>" +
            strCamera +
            L"<model id=\"a\"><model value=\"quad_a\"/></model><model id=\"b\"><model value=\"quad_b\"/></model>"
            L"</children></space></composition></compositions></scene>";
        std::vector<uint32_t> pixels;
        EXPECT_EQ(0, m_run->LoadText(strDocument));
        AddQuad(m_run->Composer(), L"quad_a", -60, -10, kColorA);
        AddQuad(m_run->Composer(), L"quad_b", 10, 60, kColorB);
        EXPECT_TRUE(m_run->Create(L"main"));
        m_run->Composition()->ApplySceneSettings(&m_run->Scene(), kWidth, kHeight);
        if (pOffset != nullptr)
        {
            SC::Controller *pController = m_run->Item(L"cam")->FindController(L"o");
            auto *pOffsetController = pController != nullptr
                                          ? static_cast<K3DCameraOffsetController *>(
                                                pController->DynamicCast(&K3DCameraOffsetController::m_RuntimeClass))
                                          : nullptr;
            EXPECT_NE(nullptr, pOffsetController);
            if (pOffsetController != nullptr)
                pOffsetController->SetOffset(*pOffset);
        }
        m_run->Step();
        EXPECT_EQ(0, m_run->Render(nKind, kWidth, kHeight, pixels));
        return pixels;
    }
};

TEST_F(CameraPictureTest, OffsetCameraDrawsAsAPlainCameraAtTheOffset)
{
    const K3DVector vOffset(8, 0, 0);
    const std::wstring strDynamic = L"<dynamic_camera id=\"cam\"><camera_target value=\"0 0 100\"/><camera_top "
                                    L"value=\"0 -1 0\"/><controllers><camera_offset id=\"o\"/></controllers>"
                                    L"</dynamic_camera>";
    // Camera +x is world +x for this view.
    const std::wstring strPlain = L"<camera id=\"cam\"><position value=\"8 0 0\"/><camera_target value=\"8 0 "
                                  L"100\"/><camera_top value=\"0 -1 0\"/></camera>";
    KGLWin32OpenGLContext context;
    const bool fOpenGL = context.Start(nullptr) == 0;
    for (int32_t nKind : {2, 3})
    {
        if (nKind == 3 && !fOpenGL)
            continue;
        SCOPED_TRACE(testing::Message() << "renderer " << nKind);
        const std::vector<uint32_t> moved = Picture(strDynamic, &vOffset, nKind);
        const std::vector<uint32_t> plain = Picture(strPlain, nullptr, nKind);
        const std::vector<uint32_t> still = Picture(strDynamic, nullptr, nKind);
        ASSERT_EQ((size_t)kWidth * kHeight, moved.size());
        EXPECT_TRUE(moved == plain);
        EXPECT_FALSE(moved == still);
        // 8 units at depth 256 on a screen at 128: 4 pixels to the left.
        EXPECT_TRUE(BlockIs(moved, 42, 48, kColorA));
        EXPECT_TRUE(BlockIs(still, 46, 48, kColorA));
    }
    if (fOpenGL)
        context.Stop();
}

// A quad whose camera-relative controller follows the camera's x covers the
// same screen area while the camera pans; a plain quad slides across.
TEST_F(CameraPictureTest, FollowingQuadKeepsItsScreenAreaWhileTheCameraPans)
{
    const std::wstring strDocument =
        L"<scene><compositions><composition id=\"main\" total_frames=\"1000\" frames_per_sec=\"60\" "
        L"frame_scale=\"1\" screen_width=\"128\" screen_height=\"96\" pars_center_x=\"64\" pars_center_y=\"48\" "
        L"screen_z=\"128\" fill_back_color=\"true\" back_color=\"000000\"><space id=\"\"><children>"
        L"<camera id=\"cam\"><camera_target value=\"0 0 100\"/><camera_top value=\"0 -1 0\"/></camera>"
        L"<model id=\"a\"><model value=\"quad_a\"/><controllers><rel_camera_controller id=\"f\"><move_unit "
        L"value=\"0 0 0\"/><relative_y value=\"false\"/><relative_z value=\"false\"/></rel_camera_controller>"
        L"</controllers></model><model id=\"b\"><model value=\"quad_b\"/></model>"
        L"</children></space></composition></compositions></scene>";
    ASSERT_EQ(0, m_run->LoadText(strDocument));
    AddQuad(m_run->Composer(), L"quad_a", -60, -10, kColorA);
    AddQuad(m_run->Composer(), L"quad_b", 10, 60, kColorB);
    ASSERT_TRUE(m_run->Create(L"main"));
    m_run->Composition()->ApplySceneSettings(&m_run->Scene(), kWidth, kHeight);
    SC::ItemSerializer *pCameraItem = m_run->Item(L"cam");
    auto *pCamera = static_cast<K3DSceneCamera *>(pCameraItem->DynamicCast(&K3DSceneCamera::m_RuntimeClass));
    ASSERT_NE(nullptr, pCamera);
    // The OpenGL renderer on a hidden window's context where one can be
    // made, each of its pictures checked as the software one.
    KGLWin32OpenGLContext context;
    const bool fOpenGL = context.Start(nullptr) == 0;
    for (int nFrame : {0, 10, 20})
    {
        SCOPED_TRACE(testing::Message() << "frame " << nFrame);
        // The camera pans 0.8 units a frame: 8 units, 4 pixels, per shot.
        const double x = 0.8 * nFrame;
        pCamera->SetEye(K3DVector(x, 0, 0));
        pCamera->SetTarget(K3DVector(x, 0, 100));
        m_run->Scene().SetCurrentCamera(pCamera);
        m_run->Step();
        for (int32_t nKind : {2, 3})
        {
            if (nKind == 3 && !fOpenGL)
                continue;
            SCOPED_TRACE(testing::Message() << "renderer " << nKind);
            std::vector<uint32_t> pixels;
            ASSERT_EQ(0, m_run->Render(nKind, kWidth, kHeight, pixels));
            EXPECT_TRUE(BlockIs(pixels, 46, 48, kColorA));
            EXPECT_TRUE(BlockIs(pixels, 81 - nFrame * 2 / 5, 48, kColorB));
            // The following quad's left edge stays at column 34.
            EXPECT_TRUE(Near(pixels[(size_t)48 * kWidth + 36], kColorA, 3));
            EXPECT_TRUE(Near(pixels[(size_t)48 * kWidth + 32], 0, 3));
        }
    }
    if (fOpenGL)
        context.Stop();
}

} // namespace
