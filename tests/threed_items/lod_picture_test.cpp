// Picture of a level-of-detail renderer through the composition runner: an
// instancing item draws a 5 x 5 grid of small quads of one colour, its
// "lod_instance_renderer" draws the instances beyond distance 20 with a
// quad of a second colour; the software renderer and, where a context can
// be made, the OpenGL renderer show the colours at the instances' projected
// places.
#include "tests/support/threed_composer/instancing_doubles.h"
#include "tests/threed_items/items_fixture.h"

#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/items/k3d_lod_model_controllers.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_surface_attribute.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace KovaraGL;
typedef K3DSceneComposer SC;

namespace {

constexpr int32_t kWidth = 128;
constexpr int32_t kHeight = 96;
constexpr uint32_t kNearColor = 0xD06050;
constexpr uint32_t kFarColor = 0x60C070;

// The grid: columns at x = 0.15 z (i - 2), rows at y = 0.1 z (j - 2) and
// depth z = 15 + 10 j, each quad 0.04 z across its half, so that every
// instance lands 19.2 pixels from its neighbours on screen whatever its
// depth; the first row is nearer than 20, the others beyond.
K4DFloatMatrix GridInstance(int i, int j)
{
    const float z = 15.0f + 10.0f * (float)j, h = 0.04f * z;
    return K4DFloatMatrix(h, 0, 0, 0.15f * z * (float)(i - 2), 0, h, 0, 0.1f * z * (float)(j - 2), 0, 0, h, z, 0, 0, 0,
                          1);
}

// Where the composition's projection (centre 64, 48, screen distance 128,
// the camera at the origin looking along z) puts the instance's centre.
void Projected(int i, int j, int32_t &x, int32_t &y)
{
    const K4DFloatMatrix m = GridInstance(i, j);
    x = (int32_t)std::lround(64.0 + 128.0 * m.m[0][3] / m.m[2][3]);
    y = (int32_t)std::lround(48.0 + 128.0 * m.m[1][3] / m.m[2][3]);
}

// A flat quad of one colour, half size 1 about the origin.
K3DModelBuffer *NewQuad(uint32_t nColor)
{
    static K3DSurfaceAttribute s_plain(0, 0, 0, 0.0f);
    static K3DMaterial s_untextured(s_plain);
    const K3DFloatVector4 positions[4] = {K3DFloatVector4(-1, -1, 0, 0), K3DFloatVector4(1, -1, 0, 0),
                                          K3DFloatVector4(1, 1, 0, 0), K3DFloatVector4(-1, 1, 0, 0)};
    const Color3D colors[4] = {Color3D(0, nColor), Color3D(0, nColor), Color3D(0, nColor), Color3D(0, nColor)};
    const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    K3DModelBuffer *pModel = new K3DModelBuffer;
    pModel->AddIndexedTriangleList(&s_untextured, 0, 2, 4, positions, nullptr, nullptr, colors, indices);
    return pModel;
}

// An instancing item of the document that draws its stored list with the
// "near" model through the instance list's multi-renderers.
class GridItem : public nolvix_test::TestInstancingItem
{
public:
    static NSLObject *CreateObject() { return static_cast<KGLObject *>(new GridItem()); }
    K3DVertexBufferInterface *m_pModel = nullptr;
    void Render(K3DScene *, K3DRenderContextInterface *pContext, uint32_t, uint32_t) override
    {
        const uint32_t n = m_list.GetStoredCount();
        const uint32_t words[4] = {0, 0, 0, (uint32_t)-1};
        if (m_pModel != nullptr)
            m_list.DrawInstances(0, pContext, this, m_pModel, 0, words, (int32_t)n, m_list.GetStoredMatrices(),
                                 m_list.GetStoredColors(), 0, 0);
    }
};

const NSLRuntimeClass kGridItemClass = {
    "items_test::GridItem", &KovaraGL::K3DSceneComposer::ItemBasicSerializer::m_RuntimeClass, &GridItem::CreateObject};
const K3DCompositionTypeRecord kGridItemRecord = {L"test_lod_grid", &kGridItemClass};

bool Near(uint32_t a, uint32_t b, int nTolerance)
{
    for (int nShift = 0; nShift < 24; nShift += 8)
        if (std::abs((int)((a >> nShift) & 0xFF) - (int)((b >> nShift) & 0xFF)) > nTolerance)
            return false;
    return true;
}

// The 3 x 3 block about the point near the colour.
bool BlockIs(const std::vector<uint32_t> &pixels, int32_t cx, int32_t cy, uint32_t nColor)
{
    for (int32_t y = cy - 1; y <= cy + 1; ++y)
        for (int32_t x = cx - 1; x <= cx + 1; ++x)
            if (!Near(pixels[(size_t)y * kWidth + x] & 0xFFFFFF, nColor, 2))
                return false;
    return true;
}

class LODPictureTest : public items_test::ItemsFixture
{};

TEST_F(LODPictureTest, FarInstancesShowTheSecondModel)
{
    m_manager.RegisterItemType(&kGridItemRecord);
    const std::wstring strDocument =
        L"<scene><compositions><composition id=\"main\" total_frames=\"1000\" frames_per_sec=\"60\" frame_scale=\"1\" "
        L"screen_width=\"128\" screen_height=\"96\" pars_center_x=\"64\" pars_center_y=\"48\" screen_z=\"128\" "
        L"fill_back_color=\"true\" back_color=\"000000\" default_camera=\"cam\"><space id=\"\"><children>"
        L"<camera id=\"cam\"><camera_target value=\"0 0 100\"/><camera_top value=\"0 -1 0\"/></camera>"
        L"<test_lod_grid id=\"grid\"><controllers><lod_instance_renderer id=\"lod\"><lod_model value=\"far_quad\"/>"
        L"<lod_distance value=\"20\"/></lod_instance_renderer></controllers></test_lod_grid>"
        L"</children></space></composition></compositions></scene>";
    ASSERT_EQ(0, m_run->LoadText(strDocument));
    ASSERT_EQ(0, m_run->Composer().GetAssets().AddRecord(L"near_quad",
                                                         static_cast<K3DRenderBufferInterface *>(NewQuad(kNearColor)),
                                                         L"model", L"", L"", nullptr));
    ASSERT_EQ(0, m_run->Composer().GetAssets().AddRecord(L"far_quad",
                                                         static_cast<K3DRenderBufferInterface *>(NewQuad(kFarColor)),
                                                         L"model", L"", L"", nullptr));
    ASSERT_TRUE(m_run->Create(L"main"));
    m_run->Composition()->ApplySceneSettings(&m_run->Scene(), kWidth, kHeight);
    auto *pGrid = dynamic_cast<GridItem *>(m_run->Item(L"grid"));
    ASSERT_NE(nullptr, pGrid);
    ASSERT_NE(nullptr, Controller<K3DLODModelInstanceController>(L"lod", pGrid));
    ASSERT_TRUE(Controller<K3DLODModelInstanceController>(L"lod", pGrid)->HasLODModel());
    pGrid->m_pModel = static_cast<K3DVertexBufferInterface *>(m_run->Composer().GetAssets().GetModel(L"near_quad"));
    std::vector<K4DFloatMatrix> matrices;
    std::vector<Color3D> colors;
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 5; ++i)
        {
            matrices.push_back(GridInstance(i, j));
            colors.push_back(Color3D(0xFFFFFFFFu, 0));
        }
    ASSERT_TRUE(pGrid->m_list.SetStoredInstances(matrices.data(), colors.data(), 25));
    m_run->Step(1);

    KGLWin32OpenGLContext context;
    const bool fOpenGL = context.Start(nullptr) == 0;
    if (!fOpenGL)
        std::printf("note: no OpenGL context here (%s), the software picture alone is checked\n",
                    context.GetFailure() != nullptr ? context.GetFailure() : "?");
    std::vector<uint32_t> software, opengl;
    ASSERT_EQ(0, m_run->Render(2, kWidth, kHeight, software));
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 5; ++i)
        {
            SCOPED_TRACE(testing::Message() << "instance " << i << ", " << j);
            int32_t x = 0, y = 0;
            Projected(i, j, x, y);
            EXPECT_TRUE(BlockIs(software, x, y, j == 0 ? kNearColor : kFarColor));
            // Between neighbours: the background.
            EXPECT_TRUE(BlockIs(software, x + 10, y, 0));
        }
    if (!fOpenGL)
        return;
    ASSERT_EQ(0, m_run->Render(3, kWidth, kHeight, opengl));
    int nDiffering = 0;
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 5; ++i)
        {
            int32_t x = 0, y = 0;
            Projected(i, j, x, y);
            // The inner pixels of each quad and the gaps, away from edges.
            for (int32_t dx : {-1, 0, 1, 9, 10})
                if (!Near(software[(size_t)y * kWidth + x + dx] & 0xFFFFFF,
                          opengl[(size_t)y * kWidth + x + dx] & 0xFFFFFF, 3))
                    ++nDiffering;
        }
    EXPECT_EQ(0, nDiffering);
    context.Stop();
}

} // namespace
