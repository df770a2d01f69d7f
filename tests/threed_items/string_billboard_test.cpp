// The string billboard item: the character-set texts, the tile cells and
// the extra images of its font (with the refused tile sizes and the capped
// image count), the text layout and alignment, the text particles' motion,
// scale and fade, and the quads it hands the render context.
#include "tests/threed/support/recording_render_context.h"
#include "tests/threed_items/items_fixture.h"

#include "common/kovaragl/kgl_image_object.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/items/k3d_string_billboard.h"
#include "threed/scene/k3d_scene.h"

#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

typedef K3DSceneComposer SC;
typedef K3DStringBillboardSerializer SB;

// Counts the quads of the triangle lists the item hands over.
class QuadContext : public threed_test::RecordingRenderContext
{
public:
    int32_t AddIndexedTriangleList(K3DMaterial *, uint32_t, uint32_t nTriangles, uint32_t nVertices,
                                   const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *, const K2DFloatVector *,
                                   const Color3D *pColor, const uint32_t *) override
    {
        m_nQuads += nTriangles / 2;
        for (uint32_t i = 0; i < nVertices; ++i)
        {
            m_vertices.push_back(pvVertex[i]);
            m_colors.push_back(pColor != nullptr ? pColor[i].rgbMul : 0);
        }
        ++m_nLists;
        return 0;
    }
    uint32_t m_nQuads = 0, m_nLists = 0;
    std::vector<K3DFloatVector4> m_vertices;
    std::vector<uint32_t> m_colors;
};

class StringBillboardTest : public items_test::ItemsFixture
{
protected:
    SB *PlayText(const std::wstring &strParameters)
    {
        Play(items_test::Document(L"", L"<string_billboard id=\"sb\">" + strParameters + L"</string_billboard>"));
        SC::ItemSerializer *p = m_run->Item(L"sb");
        return p != nullptr ? static_cast<SB *>(p->DynamicCast(&SB::m_RuntimeClass)) : nullptr;
    }
    KGLImage *AddImage(const wchar_t *pwszId, int32_t w, int32_t h)
    {
        KGLImage *pImage = new KGLImage;
        EXPECT_EQ(0, pImage->CreateImage(w, h, formatARGB, 32, 0, 1, 0));
        EXPECT_EQ(0, m_run->Composer().GetAssets().AddRecord(pwszId, pImage, L"image", L"", L"", nullptr));
        return pImage;
    }
    // A font of 16 × 16 cells on a 64 × 32 tile image ("0" to "7").
    SB *PlayFont(const std::wstring &strMore = L"")
    {
        SB *pItem = PlayText(strMore);
        if (pItem == nullptr)
            return nullptr;
        AddImage(L"tiles", 64, 32);
        pItem->SetParameterString(SB::paramCharsetExpr, L"0-7");
        pItem->SetParameterString(SB::paramTileImage, L"tiles");
        pItem->SetParameterInteger(SB::paramTileWidth, 16);
        pItem->SetParameterInteger(SB::paramTileHeight, 16);
        pItem->ReloadImages();
        return pItem;
    }
};

std::wstring Expanded(const wchar_t *pwszExpr)
{
    KSystem::KArray<wchar_t> list;
    SB::ExpandCharset(list, pwszExpr);
    return std::wstring(list.GetBuffer());
}

TEST(StringBillboardCharset, ExpansionTable)
{
    const struct
    {
        const wchar_t *pwszExpr;
        std::wstring strList;
    } kCases[] = {
        {L"0-9A-F", L"0123456789ABCDEF"},
        {L"\\-", L"-"},
        {L"a\\\\b", L"a\\b"},
        {L"ab-", L"ab"},
        {L"ab\\", L"ab"},
        {L"x-z", L"xyz"},
        {L"z-x", L"z"},
    };
    for (const auto &c : kCases)
        EXPECT_EQ(Expanded(c.pwszExpr), c.strList) << testing::PrintToString(std::wstring(c.pwszExpr));
    // A leading minus ranges from code 1 up to the next character.
    const std::wstring lead = Expanded(L"-\x05");
    ASSERT_EQ(lead.size(), 5u);
    EXPECT_EQ(lead[0], L'\x01');
    EXPECT_EQ(lead[4], L'\x05');
}

TEST_F(StringBillboardTest, TileCellsExtraImagesAndRefusedSizes)
{
    SB *pItem = PlayFont();
    ASSERT_NE(pItem, nullptr);
    EXPECT_STREQ(pItem->GetParameterString(SB::paramZBufOperation), L"no_write_z");
    EXPECT_STREQ(pItem->GetParameterString(SB::paramHorzAlign), L"center");
    EXPECT_EQ(pItem->GetParameterInteger(SB::paramLinePitch), 32);
    // Two rows of four cells, left to right and top to bottom.
    ASSERT_EQ(pItem->GetGlyphCount(), 8u);
    const SB::Glyph *p5 = pItem->FindGlyph(L'5');
    ASSERT_NE(p5, nullptr);
    EXPECT_EQ(p5->x, 16);
    EXPECT_EQ(p5->y, 16);
    EXPECT_EQ(p5->w, 16);
    EXPECT_EQ(p5->nFrame, -1);

    // Extra images fill the characters left after the cells, in order; a
    // later entry for a character replaces the earlier.
    AddImage(L"a", 10, 20);
    AddImage(L"b", 12, 24);
    pItem->SetParameterString(SB::paramCharsetExpr, L"0-90");
    pItem->SetParameterInteger(SB::paramCharImageCount, 4);
    EXPECT_EQ(pItem->FindParameter(L"char_image2"), SB::paramFirstCharImage + 2);
    pItem->SetParameterString(SB::paramFirstCharImage, L"a");
    pItem->SetParameterString(SB::paramFirstCharImage + 1, L"");
    pItem->SetParameterString(SB::paramFirstCharImage + 2, L"b");
    pItem->SetParameterString(SB::paramFirstCharImage + 3, L"a");
    pItem->SetParameterString(SB::paramFirstCharImage + 4, L"b"); // beyond the count
    EXPECT_STREQ(pItem->GetParameterString(SB::paramFirstCharImage + 2), L"b");
    EXPECT_EQ(pItem->GetParameterString(SB::paramFirstCharImage + 4), nullptr);
    pItem->ReloadImages();
    ASSERT_EQ(pItem->GetGlyphCount(), 10u);
    EXPECT_EQ(pItem->FindGlyph(L'8')->w, 10); // "a"
    EXPECT_EQ(pItem->FindGlyph(L'9')->w, 12); // "b": the empty name is skipped
    EXPECT_EQ(pItem->FindGlyph(L'0')->w, 10); // the tile cell replaced by "a"
    EXPECT_EQ(pItem->FindGlyph(L'1')->w, 16);

    // Tile sizes below 1 cut no cells (a negative step never ended the
    // loop), and the build returns.
    const int32_t kSizes[][2] = {{-16, 16}, {16, -16}, {0, 16}, {-1, -1}};
    for (const auto &size : kSizes)
    {
        pItem->SetParameterInteger(SB::paramTileWidth, size[0]);
        pItem->SetParameterInteger(SB::paramTileHeight, size[1]);
        pItem->BuildGlyphMap();
        EXPECT_EQ(pItem->GetGlyphCount(), 3u) << size[0] << " x " << size[1];
        EXPECT_EQ(pItem->FindGlyph(L'0')->w, 10);
        EXPECT_EQ(pItem->FindGlyph(L'3'), nullptr);
    }
}

TEST_F(StringBillboardTest, CharImageCountIsCapped)
{
    SB *pItem = PlayText(L"<char_image_count value=\"1000000000\"/>");
    ASSERT_NE(pItem, nullptr);
    EXPECT_EQ(pItem->GetParameterInteger(SB::paramCharImageCount), SB::kMaxCharImages);
    EXPECT_EQ(pItem->GetCharImageRowCount(), (uint32_t)SB::kMaxCharImages);
    EXPECT_EQ(pItem->GetParameterCount(), SB::paramFirstCharImage + SB::kMaxCharImages);
    EXPECT_STREQ(pItem->GetParameterName(SB::paramFirstCharImage + 1023), L"char_image1023");
    // Lowering the count keeps the rows but offers fewer.
    pItem->SetParameterInteger(SB::paramCharImageCount, -5);
    EXPECT_EQ(pItem->GetParameterInteger(SB::paramCharImageCount), 0);
    EXPECT_EQ(pItem->GetParameterCount(), SB::paramFirstCharImage);
    EXPECT_EQ(pItem->GetCharImageRowCount(), (uint32_t)SB::kMaxCharImages);
}

TEST_F(StringBillboardTest, LayoutLinesAlignmentAndKerning)
{
    SB *pItem = PlayFont(L"<horz_align value=\"left\"/><vert_align value=\"top\"/>");
    ASSERT_NE(pItem, nullptr);
    KSystem::KArray<K3DMeshShaper::SpriteQuad> records;
    const Color3D white(0xFFFFFFFFu, 0);
    ASSERT_TRUE(
        pItem->LayoutText(records, L"12\n3", K3DFloatVector(0, 0, 0), 1, 1, white, SB::alignLeft, SB::alignTop));
    ASSERT_EQ(records.GetLength(), 3u);
    // Hot spots are the negated offsets of each glyph in the block.
    EXPECT_FLOAT_EQ(records[1].rHotX, -16.0f);
    EXPECT_FLOAT_EQ(records[2].rHotX, 0.0f);
    EXPECT_FLOAT_EQ(records[2].rHotY, -32.0f);
    EXPECT_EQ(records[2].nOffsetX, 48); // "3": the fourth cell
    // Centred both ways: the 32 × 48 block about the position.
    records.RemoveAll();
    pItem->LayoutText(records, L"12\n3", K3DFloatVector(0, 0, 0), 1, 1, white, SB::alignCenter, SB::alignCenter);
    const float kCentred[3][2] = {{16, 24}, {0, 24}, {16, -8}};
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_FLOAT_EQ(records[i].rHotX, kCentred[i][0]) << i;
        EXPECT_FLOAT_EQ(records[i].rHotY, kCentred[i][1]) << i;
    }
    // A character without a glyph takes only the kerning; right and bottom.
    pItem->m_nKerning = 2;
    records.RemoveAll();
    pItem->LayoutText(records, L"1x2", K3DFloatVector(0, 0, 0), 1, 1, white, SB::alignRight, SB::alignBottom);
    ASSERT_EQ(records.GetLength(), 2u);
    // x: "1" at 0, kerning, "x" kerning, "2" at 20; width 36.
    EXPECT_FLOAT_EQ(records[0].rHotX, 36.0f);
    EXPECT_FLOAT_EQ(records[1].rHotX, 16.0f);
    EXPECT_FLOAT_EQ(records[1].rHotY, 16.0f);
}

TEST_F(StringBillboardTest, ParticlesMoveScaleFadeAndDraw)
{
    // Fade: full alpha to 500 ms, about half at 750 ms, gone at 1000 ms.
    K3DSimpleStringBillboardParticle fading(L"12", K3DVector(0, 0, 0), K3DVector(4, 0, 0), Color3D(0xFFFFFFFFu, 0),
                                            1000, 500);
    const struct
    {
        uint32_t ms;
        uint32_t nAlpha;
        float x;
    } kSteps[] = {{250, 255, 1.0f}, {250, 255, 2.0f}, {250, 128, 3.0f}, {250, 0, 4.0f}};
    for (const auto &step : kSteps)
    {
        fading.Advance(nullptr, nullptr, step.ms);
        EXPECT_EQ(fading.m_nColor >> 24, step.nAlpha) << fading.GetElapsed();
        EXPECT_NEAR(fading.m_vPosition.x, step.x, 1e-5) << fading.GetElapsed();
    }
    EXPECT_FALSE(fading.IsAlive());

    // A scale curve of four pairs: halfway at t = 0.5 of a straight curve.
    K3DSimpleStringBillboardParticle scaled;
    const K2DVector pairs[4] = {K2DVector(1, 1), K2DVector(2, 3), K2DVector(3, 5), K2DVector(4, 7)};
    scaled.SetScaleCurve(pairs, 4);
    EXPECT_FLOAT_EQ(scaled.m_rScaleX, 1.0f);
    scaled.Advance(nullptr, nullptr, 500);
    EXPECT_NEAR(scaled.m_rScaleX, 2.5f, 1e-5);
    EXPECT_NEAR(scaled.m_rScaleY, 4.0f, 1e-5);

    // Through the item: advanced by its update, removed at its end, drawn
    // with the item's text as one run of quads of the tile image.
    SB *pItem = PlayFont(L"<billboard_string value=\"7\"/>");
    ASSERT_NE(pItem, nullptr);
    pItem->AddParticle(new K3DSimpleStringBillboardParticle(L"123", K3DVector(0, 1, 0), K3DVector(0, 0, 0),
                                                            Color3D(0x80FFFFFFu, 0), 100, 0));
    QuadContext context;
    pItem->Render(&m_run->Scene(), &context, 0, 0);
    EXPECT_EQ(pItem->GetRecords().GetLength(), 4u);
    EXPECT_EQ(context.m_nQuads, 4u);
    EXPECT_EQ(context.m_nLists, 1u);
    EXPECT_EQ(pItem->GetLastView().nMaterialFlags, 0x40000u | SB::kDrawFlags);
    // The particle's colour combined with the item's white.
    EXPECT_EQ(pItem->GetRecords()[1].nColorMultiply >> 24, 0x80u);
    pItem->Update(&m_run->Scene(), 60);
    EXPECT_EQ(pItem->GetParticleCount(), 1u);
    pItem->Update(&m_run->Scene(), 60);
    EXPECT_EQ(pItem->GetParticleCount(), 0u);
}

} // namespace
