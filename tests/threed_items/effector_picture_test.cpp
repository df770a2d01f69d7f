// Pictures of the curtain effect drawn by the software renderer: the frame
// of a fixture scene (a quad over a plain background) with the item's
// effector drawn over it, under a black curtain at fade 128 and under a red
// flash at weight 128, each against the plain frame blended with the colour
// at 128/256.
#include "tests/threed_items/items_fixture.h"

#include "common/kovaragl/kgl_image_buffer.h"
#include "threed/items/k3d_curtain_effect_serializer.h"
#include "threed/model/k3d_render_context.h"

#include <memory>

#include <cstdlib>
#include <vector>

using namespace KovaraGL;

namespace {

constexpr int32_t kSize = 128;

std::wstring CurtainDocument(const std::wstring &strCurtain)
{
    return L"<scene><compositions><composition id=\"main\" total_frames=\"100000\" frames_per_sec=\"20\" "
           L"frame_scale=\"1\" screen_width=\"128\" screen_height=\"128\" pars_center_x=\"64\" pars_center_y=\"64\" "
           L"screen_z=\"128\" fill_back_color=\"true\" back_color=\"3060A0\"><space id=\"\"><children>"
           L"<camera id=\"cam\"><camera_target value=\"0 0 100\"/><camera_top value=\"0 -1 0\"/></camera>"
           L"<model id=\"q\"><model value=\"quad\"/></model>"
           L"<shading_effector id=\"c\"><effector_class value=\"above\"/><glow_gauss value=\"0\"/>" +
           strCurtain + L"</shading_effector></children></space></composition></compositions></scene>";
}

// The plain pixel blended with the colour at weight 128 of 256.
uint32_t Blend(uint32_t plain, uint32_t rgb)
{
    uint32_t out = 0;
    for (int s = 0; s < 24; s += 8)
    {
        const uint32_t p = (plain >> s) & 0xFF, c = (rgb >> s) & 0xFF;
        out |= ((p * 128 + c * 128) / 256) << s;
    }
    return out;
}

class CurtainPictureTest : public items_test::ItemsFixture
{
protected:
    bool Load(const std::wstring &strCurtain)
    {
        if (m_run->LoadText(CurtainDocument(strCurtain)) != 0)
            return false;
        items_test::AddQuad(m_run->Composer(), L"quad", -30, 30, 0xD06050);
        if (!m_run->Create(L"main"))
            return false;
        m_run->Composition()->ApplySceneSettings(&m_run->Scene(), kSize, kSize);
        return true;
    }
    K3DCurtainEffectSerializer *Curtain()
    {
        SC_Item *p = m_run->Item(L"c");
        return p != nullptr ? static_cast<K3DCurtainEffectSerializer *>(
                                  p->DynamicCast(&K3DCurtainEffectSerializer::m_RuntimeClass))
                            : nullptr;
    }
    typedef K3DSceneComposer::ItemSerializer SC_Item;
    // The frame's pixels with the item's effector drawn over them by the
    // software renderer, as the scene's effect chain hands it the frame.
    bool DrawOver(const std::vector<uint32_t> &frame, std::vector<uint32_t> &out)
    {
        std::unique_ptr<K3DRenderContextInterface> renderer(K3DRenderContext::CreateRenderer(2));
        KGLImage image;
        if (renderer == nullptr || image.CreateImage(kSize, kSize, formatRGB, 32, 0, 1, 0) != 0)
            return false;
        for (int32_t y = 0; y < kSize; ++y)
            for (int32_t x = 0; x < kSize; ++x)
                image.SetPixelColor(x, y, 0xFF000000u | frame[(size_t)y * kSize + x]);
        renderer->AttachTargetImage(&image, nullptr, nullptr);
        KGLImageObject *pFrame = &image;
        Curtain()->GetCurtainEffector().DrawLayer(&m_run->Scene(), renderer.get(), &pFrame, 1, nullptr);
        renderer->Finish();
        renderer->DetachTargetImage();
        out.clear();
        for (int32_t y = 0; y < kSize; ++y)
            for (int32_t x = 0; x < kSize; ++x)
            {
                uint32_t px = 0;
                image.GetPixelColor(&px, x, y);
                out.push_back(px);
            }
        return true;
    }
};

void ExpectBlended(const std::vector<uint32_t> &plain, const std::vector<uint32_t> &shaded, uint32_t rgb)
{
    ASSERT_EQ(plain.size(), shaded.size());
    int nBad = 0;
    for (size_t i = 0; i < plain.size(); ++i)
    {
        const uint32_t want = Blend(plain[i], rgb);
        for (int s = 0; s < 24; s += 8)
            if (std::abs((int)((want >> s) & 0xFF) - (int)((shaded[i] >> s) & 0xFF)) > 2)
            {
                if (++nBad <= 3)
                    ADD_FAILURE() << "pixel " << i << ": " << std::hex << shaded[i] << " for " << want;
                break;
            }
    }
    EXPECT_EQ(0, nBad);
}

TEST_F(CurtainPictureTest, BlackCurtainAtHalfFadeAndRedFlashAtHalfWeight)
{
    std::vector<uint32_t> plain, shaded;
    ASSERT_TRUE(Load(L""));
    m_run->Step();
    ASSERT_EQ(0, m_run->Render(2, kSize, kSize, plain));
    // The quad and the background both stand in the plain frame.
    EXPECT_NE(plain[(size_t)64 * kSize + 64] & 0xFFFFFF, plain[(size_t)4 * kSize + 4] & 0xFFFFFF);

    ASSERT_TRUE(Load(L"<curtain_color value=\"0 0 0\"/><curtain_alpha value=\"1\"/><curtain_fade value=\"0.5\"/>"));
    m_run->Step();
    ASSERT_NE(nullptr, Curtain());
    ASSERT_TRUE(DrawOver(plain, shaded));
    ExpectBlended(plain, shaded, 0x000000);

    ASSERT_TRUE(Load(L""));
    ASSERT_NE(nullptr, Curtain());
    Curtain()->AddFlash(0xFFFF0000u, 100, 100);
    m_run->Step();
    ASSERT_EQ(Curtain()->GetFlashColor(), 0x7F7F0000u);
    ASSERT_TRUE(DrawOver(plain, shaded));
    ExpectBlended(plain, shaded, 0xFF0000);
}

} // namespace
