// The partial model renderer: the flag names and render classes of its
// parameters, the mesh selection in its own pass and the render flags in
// every other pass, restored afterwards, items that are not models, and
// pictures of its pass alone.
#include "tests/threed_items/items_fixture.h"

#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/items/k3d_model_partial_render_controller.h"
#include "threed/scene/k3d_scene_model_item.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_surface_attribute.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace KovaraGL;
typedef K3DSceneComposer SC;
typedef K3DModelPartialRenderController Partial;

namespace {

std::wstring Param(const wchar_t *pwszKey, const std::wstring &strValue)
{
    return std::wstring(L"<") + pwszKey + L" value=\"" + items_test::Attribute(strValue) + L"\"/>";
}

class PartialRenderTest : public items_test::ItemsFixture
{
protected:
    void PlayModel(const std::wstring &strParameters)
    {
        Play(items_test::Document(L"", L"<model id=\"m\"><controllers><partial_renderer id=\"p\">" + strParameters +
                                           L"</partial_renderer></controllers></model><test_item id=\"box\">"
                                           L"<controllers><partial_renderer id=\"p\">" +
                                           strParameters + L"</partial_renderer></controllers></test_item>"));
        m_pModel = KSystem::TypedCast<K3DSceneModelItem>(
            static_cast<SC::ItemCommonSerializer *>(
                m_run->Item(L"m")->DynamicCast(&SC::ItemCommonSerializer::m_RuntimeClass))
                ->GetBoundItem());
        ASSERT_NE(nullptr, m_pModel);
    }
    Partial *Renderer(const wchar_t *pwszItem = L"m") { return Controller<Partial>(L"p", m_run->Item(pwszItem)); }

    K3DSceneModelItem *m_pModel = nullptr;
};

struct PassCase
{
    const wchar_t *pwszFlags[4];
    const wchar_t *pwszClass;
    int32_t nPass;
    uint64_t nMeshFilter;
    uint64_t nRenderFlags;
};

TEST_F(PartialRenderTest, OwnPassSelectsTheMeshesAndOtherPassesGainTheFlags)
{
    const uint64_t kItemFlags = 0x5;
    const uint64_t kItemFilter = 0x100;
    const PassCase kCases[] = {
        // Nothing selected: the own pass draws the whole model.
        {{L"nothing", L"nothing", L"nothing", L"nothing"}, L"effect_item", 14, 0, kItemFlags},
        {{L"no_fog_effect", L"nothing", L"nothing", L"nothing"}, L"effect_item", 14, 0x10000000, kItemFlags},
        {{L"no_fog_effect", L"nothing", L"nothing", L"nothing"},
         L"effect_item",
         9,
         kItemFilter,
         kItemFlags | 0x10000000},
        {{L"no_zbuffer", L"app_extension2", L"nothing", L"no_drop_shadow"},
         L"dynamic_item1",
         11,
         0x20000ull << 32 | 0x2020000,
         kItemFlags},
        {{L"no_zbuffer", L"app_extension2", L"nothing", L"no_drop_shadow"},
         L"dynamic_item1",
         14,
         kItemFilter,
         kItemFlags | 0x20000ull << 32 | 0x2020000},
        // An unknown class name keeps the default class.
        {{L"no_shadow_object", L"nothing", L"nothing", L"nothing"}, L"no_such_class", 14, 0x1000000, kItemFlags},
    };
    for (const PassCase &c : kCases)
    {
        SCOPED_TRACE(testing::Message() << "row " << (&c - kCases));
        PlayModel(Param(L"render_class", c.pwszClass) + Param(L"partial_flag0", c.pwszFlags[0]) +
                  Param(L"partial_flag1", c.pwszFlags[1]) + Param(L"partial_flag2", c.pwszFlags[2]) +
                  Param(L"partial_flag3", c.pwszFlags[3]));
        Partial *pPartial = Renderer();
        ASSERT_NE(nullptr, pPartial);
        m_pModel->SetRenderFlags((uint32_t)kItemFlags, 0);
        m_pModel->SetMeshFilter((uint32_t)kItemFilter, 0);
        SC::ItemSerializer *pItem = m_run->Item(L"m");
        pPartial->OnBeforeRender(&m_run->Scene(), c.nPass, pItem, nullptr, 0, 0);
        EXPECT_EQ(c.nMeshFilter, m_pModel->GetMeshFilter());
        EXPECT_EQ(c.nRenderFlags, m_pModel->GetRenderFlags());
        pPartial->OnAfterRender(&m_run->Scene(), c.nPass, pItem, nullptr, 0, 0);
        EXPECT_EQ(kItemFilter, m_pModel->GetMeshFilter());
        EXPECT_EQ(kItemFlags, m_pModel->GetRenderFlags());
        // The item takes part in the controller's class.
        m_run->Step();
        EXPECT_NE(0u, m_pModel->GetClassBits() & (1u << pPartial->GetRenderClass()));
        // A test item is not a model: nothing to change, nothing breaks.
        Renderer(L"box")->OnBeforeRender(&m_run->Scene(), c.nPass, m_run->Item(L"box"), nullptr, 0, 0);
        Renderer(L"box")->OnAfterRender(&m_run->Scene(), c.nPass, m_run->Item(L"box"), nullptr, 0, 0);
    }
}

TEST_F(PartialRenderTest, ParametersNamesAndPriority)
{
    PlayModel(Param(L"render_priority", L"40") + Param(L"partial_flag2", L"no_zbuffer"));
    Partial *pPartial = Renderer();
    EXPECT_EQ(40, pPartial->GetParameterInteger(Partial::paramRenderPriority));
    EXPECT_EQ(15, pPartial->GetRenderPriority());
    EXPECT_STREQ(L"effect_item", pPartial->GetParameterString(Partial::paramRenderClass));
    EXPECT_EQ(14, pPartial->GetRenderClass());
    EXPECT_EQ(1u << 14, pPartial->GetRenderClassMask());
    EXPECT_STREQ(L"no_zbuffer", pPartial->GetParameterString(Partial::paramFirstFlag + 2));
    EXPECT_STREQ(L"nothing", pPartial->GetParameterString(Partial::paramFirstFlag));
    // "no_zbuffer" is offered twice and both rows select 0x20000.
    KSystem::KObjectArray<KSystem::KString> options;
    EXPECT_TRUE(pPartial->GetParameterOptions(Partial::paramFirstFlag + 1, options));
    ASSERT_EQ(13u, options.GetLength());
    EXPECT_STREQ(L"no_zbuffer", ComposerText(*options.GetAt(1)));
    EXPECT_STREQ(L"no_zbuffer", ComposerText(*options.GetAt(2)));
    EXPECT_EQ(Partial::s_flagNames[1].m_nValue, Partial::s_flagNames[2].m_nValue);
    EXPECT_EQ(0x20000u, pPartial->GetFlagMask(2));
    KSystem::KObjectArray<KSystem::KString> classes;
    EXPECT_TRUE(pPartial->GetParameterOptions(Partial::paramRenderClass, classes));
    EXPECT_EQ(22u, classes.GetLength());
    EXPECT_FALSE(pPartial->GetParameterOptions(Partial::paramRenderPriority, classes));
    // An unknown flag name keeps the value; a class name selects its mask.
    pPartial->SetParameterString(Partial::paramFirstFlag + 2, L"no_such_flag");
    EXPECT_EQ(0x20000u, pPartial->GetFlagMask(2));
    pPartial->SetParameterString(Partial::paramRenderClass, L"static_item1");
    EXPECT_EQ(9, pPartial->GetRenderClass());
    EXPECT_EQ(1u << 9, pPartial->GetRenderClassMask());
}

} // namespace

namespace {

constexpr int32_t kPictureSize = 128;
constexpr uint32_t kFlaggedColor = 0xD06050;
constexpr uint32_t kPlainColor = 0x60C070;

// The screen rectangle of a quad at depth 256 under the composition's
// projection (centre 64, 64, screen distance 128): x = 64 + x / 2.
struct ScreenRect
{
    int32_t x0, x1, y0, y1;
};
const ScreenRect kFlaggedRect = {64 - 30, 64 - 5, 64 - 15, 64 + 15};
const ScreenRect kPlainRect = {64 + 5, 64 + 30, 64 - 15, 64 + 15};

// A model of two quads: the left one's material carries "no_fog_effect",
// the right one's no flag.
void AddTwoQuadModel(SC &composer)
{
    static K3DSurfaceAttribute s_flagged(shadingNoFogEffect, 0, 0, 0.0f), s_plain(0, 0, 0, 0.0f);
    static K3DMaterial s_flaggedMaterial(s_flagged), s_plainMaterial(s_plain);
    const struct
    {
        K3DMaterial *pMaterial;
        float x0, x1;
        uint32_t nColor;
    } kQuads[] = {{&s_flaggedMaterial, -60, -10, kFlaggedColor}, {&s_plainMaterial, 10, 60, kPlainColor}};
    auto *pModel = new K3DModelBuffer;
    for (const auto &q : kQuads)
    {
        const K3DFloatVector4 positions[4] = {K3DFloatVector4(q.x0, -30, 256, 0), K3DFloatVector4(q.x1, -30, 256, 0),
                                              K3DFloatVector4(q.x1, 30, 256, 0), K3DFloatVector4(q.x0, 30, 256, 0)};
        const Color3D colors[4] = {Color3D(0, q.nColor), Color3D(0, q.nColor), Color3D(0, q.nColor),
                                   Color3D(0, q.nColor)};
        const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
        pModel->AddIndexedTriangleList(q.pMaterial, 0, 2, 4, positions, nullptr, nullptr, colors, indices);
    }
    ASSERT_EQ(2u, pModel->GetMeshCount());
    ASSERT_EQ(0, composer.GetAssets().AddRecord(L"two_quads", static_cast<K3DRenderBufferInterface *>(pModel), L"model",
                                                L"two_quads.mdfx", L"", nullptr));
}

bool Near(uint32_t a, uint32_t b, int nTolerance)
{
    for (int nShift = 0; nShift < 24; nShift += 8)
        if (std::abs((int)((a >> nShift) & 0xFF) - (int)((b >> nShift) & 0xFF)) > nTolerance)
            return false;
    return true;
}

// Whether the pixel lies within a pixel of a rectangle's edge.
bool OnEdge(const ScreenRect &r, int32_t x, int32_t y)
{
    const bool bInside = x >= r.x0 - 1 && x <= r.x1 + 1 && y >= r.y0 - 1 && y <= r.y1 + 1;
    const bool bCore = x >= r.x0 + 1 && x <= r.x1 - 1 && y >= r.y0 + 1 && y <= r.y1 - 1;
    return bInside && !bCore;
}

// The pixels off the rectangles' edges that differ from the mask: each
// shown quad's colour inside it, the background elsewhere.
int CountMaskFaults(const std::vector<uint32_t> &pixels, bool bFlagged, bool bPlain)
{
    int nFaults = 0;
    for (int32_t y = 0; y < kPictureSize; ++y)
        for (int32_t x = 0; x < kPictureSize; ++x)
        {
            if (OnEdge(kFlaggedRect, x, y) || OnEdge(kPlainRect, x, y))
                continue;
            uint32_t nWant = 0;
            if (bFlagged && x > kFlaggedRect.x0 && x < kFlaggedRect.x1 && y > kFlaggedRect.y0 && y < kFlaggedRect.y1)
                nWant = kFlaggedColor;
            if (bPlain && x > kPlainRect.x0 && x < kPlainRect.x1 && y > kPlainRect.y0 && y < kPlainRect.y1)
                nWant = kPlainColor;
            if (!Near(pixels[(size_t)y * kPictureSize + x] & 0xFFFFFF, nWant, 2))
                ++nFaults;
        }
    return nFaults;
}

class PartialRenderPictureTest : public items_test::ItemsFixture
{
protected:
    void Load(const wchar_t *pwszFlag)
    {
        const std::wstring strDocument =
            L"<scene><compositions><composition id=\"main\" total_frames=\"1000\" frames_per_sec=\"60\" "
            L"frame_scale=\"1\" screen_width=\"128\" screen_height=\"128\" pars_center_x=\"64\" pars_center_y=\"64\" "
            L"screen_z=\"128\" fill_back_color=\"true\" back_color=\"000000\" default_camera=\"cam\"><space "
            L"id=\"\"><children><camera id=\"cam\"><camera_target value=\"0 0 100\"/><camera_top value=\"0 -1 "
            L"0\"/></camera><model id=\"m\"><model value=\"two_quads\"/><controllers><partial_renderer id=\"p\">" +
            Param(L"partial_flag0", pwszFlag) +
            L"</partial_renderer></controllers></model></children></space></composition></compositions></scene>";
        // Reading the document empties its assets: the model comes after it.
        ASSERT_EQ(0, m_run->LoadText(strDocument));
        AddTwoQuadModel(m_run->Composer());
        ASSERT_TRUE(m_run->Create(L"main"));
        m_run->Composition()->ApplySceneSettings(&m_run->Scene(), kPictureSize, kPictureSize);
        m_run->Step(1);
    }
};

} // namespace

// The controller's pass alone ("effect_item", drawn through the scene's
// view of chosen classes) shows the meshes whose materials carry the
// selected flag, and only them; the whole frame shows the whole model.
TEST_F(PartialRenderPictureTest, OwnPassShowsOnlyTheFlaggedMeshes)
{
    const struct
    {
        const wchar_t *pwszFlag;
        uint64_t nClasses;
        bool bFlagged, bPlain;
    } kCases[] = {
        {L"no_fog_effect", 1ull << 14, true, false},
        {L"no_fog_effect", 0, true, true},
        // Nothing selected: the pass draws the whole model.
        {L"nothing", 1ull << 14, true, true},
        // A flag no mesh carries: the pass draws nothing.
        {L"no_zbuffer", 1ull << 14, false, false},
    };
    for (const auto &c : kCases)
    {
        SCOPED_TRACE(testing::Message() << "row " << (&c - kCases));
        Load(c.pwszFlag);
        std::vector<uint32_t> software;
        ASSERT_EQ(0, m_run->RenderClasses(2, kPictureSize, kPictureSize, c.nClasses, software));
        EXPECT_EQ(0, CountMaskFaults(software, c.bFlagged, c.bPlain));
    }
    // The OpenGL renderer shows the pass alone the same, where a context
    // can be made here.
    KGLWin32OpenGLContext context;
    if (context.Start(nullptr) != 0)
    {
        std::printf("note: no OpenGL context here (%s), the software pictures alone are checked\n",
                    context.GetFailure() != nullptr ? context.GetFailure() : "?");
        return;
    }
    Load(L"no_fog_effect");
    std::vector<uint32_t> software, opengl;
    ASSERT_EQ(0, m_run->RenderClasses(2, kPictureSize, kPictureSize, 1ull << 14, software));
    ASSERT_EQ(0, m_run->RenderClasses(3, kPictureSize, kPictureSize, 1ull << 14, opengl));
    int nDiffering = 0;
    for (int32_t y = 0; y < kPictureSize; ++y)
        for (int32_t x = 0; x < kPictureSize; ++x)
            if (!OnEdge(kFlaggedRect, x, y) && !OnEdge(kPlainRect, x, y) &&
                !Near(software[(size_t)y * kPictureSize + x], opengl[(size_t)y * kPictureSize + x], 3))
                ++nDiffering;
    EXPECT_EQ(0, nDiffering);
    EXPECT_EQ(0, CountMaskFaults(opengl, true, false));
    context.Stop();
}
