// The partial model renderer: the flag names and render classes of its
// parameters, the mesh selection in its own pass and the render flags in
// every other pass, restored afterwards, and items that are not models.
#include "tests/threed_items/items_fixture.h"

#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/items/k3d_model_partial_render_controller.h"
#include "threed/scene/k3d_scene_model_item.h"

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
