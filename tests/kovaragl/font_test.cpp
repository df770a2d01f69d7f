// Fonts: the remap and the stock, KGLFont's choice of delegate, the glyph
// image services, and the GDI font on the prefix's Japanese fonts and on
// synthetic outline data.
#include "common/kovaragl/kgl_font.h"

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_image_object.h"
#include "tests/support/kovaragl/font_test_support.h"
#include "win32/kovara/ksys_startup.h"
#include "win32/kovaragl/kgl_windows_font.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace KovaraGL;
using font_test::FixedGlyphFont;

namespace {

std::wstring Text(const KSystem::KString &s)
{
    return std::wstring(s.GetBuffer() != nullptr ? s.GetBuffer() : L"", s.GetLength());
}

std::vector<std::wstring> Names(const KSystem::KObjectArray<KSystem::KString> &list)
{
    std::vector<std::wstring> names;
    for (uint32_t i = 0; i < list.GetLength(); ++i)
        names.push_back(Text(*list[i]));
    return names;
}

class FontTables : public font_test::FontTablesTest
{};

// A stock font whose creation replaces its own stock entry, as another
// thread could while the creation runs outside the lock.
class SelfReplacingFont : public FixedGlyphFont
{
public:
    SelfReplacingFont(int *pDeaths, bool *pAliveInCall) : FixedGlyphFont(pDeaths), m_pAliveInCall(pAliveInCall) {}
    KGLFontObject *CreateFontObject(const KGLFontStyle &style) override
    {
        int *pDeaths = m_pDeathsSeen;
        bool *pAliveInCall = m_pAliveInCall;
        const int nBefore = *pDeaths;
        KGLFont::AddStockFont(L"Bitmap", new FixedGlyphFont);
        // Still here: the replacement only marked the object.
        *pAliveInCall = *pDeaths == nBefore;
        if (!*pAliveInCall)
            return nullptr;
        FixedGlyphFont *pFont = new FixedGlyphFont;
        pFont->CreateFont(style);
        return pFont;
    }
    int *m_pDeathsSeen = nullptr;

private:
    bool *m_pAliveInCall;
};

// A stock font that keeps the base class's font object creation: a new
// KGLFont for the style, which finds the same stock entry again.
class BaseCreationFont : public FixedGlyphFont
{
public:
    KGLFontObject *CreateFontObject(const KGLFontStyle &style) override
    {
        return KGLFontObject::CreateFontObject(style);
    }
};

// A stock font that yields no font object.
class BarrenFont : public FixedGlyphFont
{
public:
    KGLFontObject *CreateFontObject(const KGLFontStyle &) override { return nullptr; }
};

} // namespace

TEST_F(FontTables, RemapFollowsChainsAndEndsLoops)
{
    KGLFont::SetFontRemap(L"A", L"B");
    KGLFont::SetFontRemap(L"B", L"C");
    KGLFont::SetFontRemap(L"X", L"Y");
    KGLFont::SetFontRemap(L"Y", L"X");
    KGLFont::SetFontRemap(L"Self", L"Self");
    KGLFont::SetFontRemap(L"Gone", nullptr);
    // A chain longer than the link limit stops after 32 links.
    for (int i = 0; i < 40; ++i)
        KGLFont::SetFontRemap((L"L" + std::to_wstring(i)).c_str(), (L"L" + std::to_wstring(i + 1)).c_str());
    const std::map<std::wstring, std::wstring> cases = {
        {L"A", L"C"}, {L"B", L"C"},       {L"C", L"C"},   {L"Plain", L"Plain"}, {L"X", L"Y"},
        {L"Y", L"X"}, {L"Self", L"Self"}, {L"Gone", L""}, {L"L0", L"L32"},
    };
    for (const auto &[from, to] : cases)
        EXPECT_EQ(to, Text(KGLFont::RemapFontFace(from.c_str()))) << from;
    EXPECT_EQ(L"", Text(KGLFont::RemapFontFace(nullptr)));
    // A second registration of an alias replaces its face.
    KGLFont::SetFontRemap(L"A", L"D");
    EXPECT_EQ(L"D", Text(KGLFont::RemapFontFace(L"A")));
    // Without the table a face is its own answer.
    KGLFont::ReleaseFontTables();
    EXPECT_EQ(nullptr, KGLFont::m_pFontRemap);
    EXPECT_EQ(L"A", Text(KGLFont::RemapFontFace(L"A")));
}

TEST_F(FontTables, StockOwnsAndReplacesItsObjects)
{
    int deaths = 0;
    auto *pFirst = new FixedGlyphFont(&deaths);
    auto *pOther = new FixedGlyphFont(&deaths);
    EXPECT_EQ(0, KGLFont::AddStockFont(L"Face", pFirst));
    EXPECT_EQ(0, KGLFont::AddStockFont(L"Another", pOther));
    EXPECT_EQ(2u, KGLFont::GetStockFontCount());
    EXPECT_EQ(pOther, KGLFont::GetStockFontAt(0));
    EXPECT_EQ(pFirst, KGLFont::GetStockFontAt(1));
    EXPECT_EQ(nullptr, KGLFont::GetStockFontAt(2));
    EXPECT_EQ(pFirst, KGLFont::FindStockFont(L"Face"));
    EXPECT_EQ(nullptr, KGLFont::FindStockFont(L"face"));
    // Storing the same object again changes nothing; a new one deletes the
    // old.
    EXPECT_EQ(1, KGLFont::AddStockFont(L"Face", pFirst));
    EXPECT_EQ(0, deaths);
    auto *pSecond = new FixedGlyphFont(&deaths);
    EXPECT_EQ(1, KGLFont::AddStockFont(L"Face", pSecond));
    EXPECT_EQ(1, deaths);
    EXPECT_EQ(pSecond, KGLFont::FindStockFont(L"Face"));
    KGLFont::ReleaseFontTables();
    EXPECT_EQ(3, deaths);
    EXPECT_EQ(nullptr, KGLFont::m_pFontStock);
    EXPECT_EQ(0u, KGLFont::GetStockFontCount());
}

TEST_F(FontTables, StockObjectOutlivesAReplacementDuringItsUse)
{
    int deaths = 0;
    bool bAliveInCall = false;
    auto *pFont = new SelfReplacingFont(&deaths, &bAliveInCall);
    pFont->m_pDeathsSeen = &deaths;
    KGLFont::AddStockFont(L"Bitmap", pFont);
    KGLFont font;
    EXPECT_EQ(0, font.CreateFont(KGLFontStyle{0, 16, L"Bitmap"}));
    EXPECT_TRUE(bAliveInCall);
    // Deleted when the creation let go of it.
    EXPECT_EQ(1, deaths);
    EXPECT_NE(nullptr, dynamic_cast<FixedGlyphFont *>(font.GetDelegate()));
}

TEST_F(FontTables, DelegateComesFromTheStockBeforeTheAliases)
{
    KGLFont::InitializeFontRemap();
    KGLFont::AddStockFont(L"Default", new FixedGlyphFont);
    KGLFont::AddStockFont(L"Barren", new BarrenFont);
    KGLFont font;
    EXPECT_EQ(1, font.DrawGlyph(nullptr, 0, nullptr, L'A'));
    ASSERT_EQ(0, font.CreateFont(KGLFontStyle{KGLFontStyle::styleBold, 20, L"Default"}));
    auto *pMade = dynamic_cast<FixedGlyphFont *>(font.GetDelegate());
    ASSERT_NE(nullptr, pMade);
    EXPECT_EQ(20, pMade->m_style.size);
    KGLGlyphMetrics metrics = {};
    EXPECT_EQ(0, font.DrawGlyph(nullptr, 0, &metrics, L'A'));
    EXPECT_EQ(7, metrics.sourceInfo);
    // A stock object that yields nothing leads to a GDI font; so does a
    // face that is not in the stock.
    for (const wchar_t *pwszFace : {L"Barren", L"FixedDefault"})
    {
        ASSERT_EQ(0, font.CreateFont(KGLFontStyle{0, 16, pwszFace}));
        EXPECT_STREQ("KovaraGL::KGLWindowsFont", font.GetDelegate()->GetClassName());
        EXPECT_TRUE(font.IsKindOf(&KGLWindowsFont::m_RuntimeClass));
        EXPECT_EQ(font.GetDelegate(), KSystem::TypedCast<KGLWindowsFont>(&font));
        EXPECT_EQ(&font, KSystem::TypedCast<KGLFontObject>(&font));
    }
    EXPECT_FALSE(KGLFont().IsKindOf(&KGLWindowsFont::m_RuntimeClass));
}

TEST_F(FontTables, StockCreationThatComesBackEnds)
{
    // Each KGLFont made by the base creation finds the same entry again; the
    // nesting is bounded and its innermost font is a GDI font.
    KGLFont::AddStockFont(L"Loop", new BaseCreationFont);
    KGLFont font;
    ASSERT_EQ(0, font.CreateFont(KGLFontStyle{0, 16, L"Loop"}));
    int nDepth = 0;
    KGLFontObject *pObject = &font;
    while (auto *pFont = dynamic_cast<KGLFont *>(pObject))
    {
        pObject = pFont->GetDelegate();
        ++nDepth;
    }
    ASSERT_NE(nullptr, pObject);
    EXPECT_STREQ("KovaraGL::KGLWindowsFont", pObject->GetClassName());
    EXPECT_LE(nDepth, KGLFont::kMaxStockNesting + 1);
}

TEST_F(FontTables, EnumerationListsSystemFacesAliasesAndStock)
{
    KSystem::KObjectArray<KSystem::KString> system;
    KGLFont::EnumerateSystemFonts(system);
    const std::vector<std::wstring> systemNames = Names(system);
    ASSERT_FALSE(systemNames.empty());
    for (size_t i = 0; i < systemNames.size(); ++i)
        for (size_t j = i + 1; j < systemNames.size(); ++j)
            EXPECT_NE(systemNames[i], systemNames[j]);
    KGLFont::InitializeFontRemap();
    KGLFont::AddStockFont(L"Zeta", new FixedGlyphFont);
    KGLFont::AddStockFont(systemNames[0].c_str(), new FixedGlyphFont);
    KSystem::KObjectArray<KSystem::KString> all;
    all.Add(new KSystem::KString(L"emptied first"));
    KGLFont::EnumerateFonts(all);
    std::vector<std::wstring> expected = systemNames;
    for (const wchar_t *pwsz : {L"Default", L"FixedDefault"})
        expected.push_back(pwsz);
    std::vector<std::wstring> stock = {systemNames[0], L"Zeta"};
    if (stock[1] < stock[0])
        std::swap(stock[0], stock[1]);
    expected.insert(expected.end(), stock.begin(), stock.end());
    EXPECT_EQ(expected, Names(all));
}

TEST_F(FontTables, GlyphImageScalesTheColourByCoverage)
{
    FixedGlyphFont font;
    KGLImage image;
    KGLGlyphMetrics metrics = {};
    ASSERT_EQ(0, font.CreateGlyphImage(&image, &metrics, L'A', 0x80FF4021));
    ASSERT_EQ(3, image.GetWidth());
    ASSERT_EQ(1, image.GetHeight());
    KGLImageInfo info;
    const uint32_t *pPixels = reinterpret_cast<const uint32_t *>(image.LockBuffer(&info, 1, nullptr));
    ASSERT_NE(nullptr, pPixels);
    EXPECT_EQ(0x80FF4021u, pPixels[0]);
    EXPECT_EQ(0u, pPixels[1]);
    EXPECT_EQ(0x407F2010u, pPixels[2]);
    image.UnlockBuffer(1);

    // A string is blended glyph by glyph along the line.
    KGLImage target;
    ASSERT_EQ(0, target.CreateImage(12, 4, formatARGB, 32, 0, 1, 0));
    KGLImageInfo targetInfo;
    std::memset(target.LockBuffer(&targetInfo, 2, nullptr), 0, (size_t)targetInfo.pitchLine * 4);
    target.UnlockBuffer(2);
    EXPECT_EQ(0, font.DrawString(&target, 0, 0, L"AB", 0xFFFFFFFF));
    const uint8_t *pRows = target.LockBuffer(&targetInfo, 1, nullptr);
    const uint32_t *pRow = reinterpret_cast<const uint32_t *>(pRows + 2 * targetInfo.pitchLine);
    // Each glyph sits at pen + (1, 2); the pen moves by 5.
    const uint32_t expected[12] = {0, 0xFFFFFFFF, 0, 0x7F7F7F7F, 0, 0, 0xFFFFFFFF, 0, 0x7F7F7F7F, 0, 0, 0};
    for (int x = 0; x < 12; ++x)
        EXPECT_EQ(expected[x], pRow[x]) << x;
    target.UnlockBuffer(1);
}

//
// The GDI font
//

namespace {

// A GDI font whose outline queries answer from a synthetic glyph: a box and
// its data in the format the test gives.
class SyntheticOutlineFont : public KGLWindowsFont
{
public:
    uint32_t m_format = outlineGray8;
    OutlineBox m_box = {};
    std::vector<uint8_t> m_data;
    int32_t RasterAscent() const { return GetRasterAscent(); }
    // The glyph's data changed: measure it afresh.
    void Forget() { ForgetMeasuredGlyph(); }

protected:
    bool QueryCharWidth(uint32_t, bool, int32_t *pWidth) override
    {
        *pWidth = 20;
        return true;
    }
    uint32_t QueryOutline(uint32_t, bool, uint32_t format, OutlineBox *pBox, uint32_t nBytes, void *pBuffer) override
    {
        if (format != m_format)
            return kOutlineError;
        *pBox = m_box;
        if (pBuffer != nullptr)
        {
            if (nBytes < m_data.size())
                return kOutlineError;
            std::memcpy(pBuffer, m_data.data(), m_data.size());
        }
        return (uint32_t)m_data.size();
    }
};

class GdiFont : public font_test::FontTablesTest
{
protected:
    void SetUp() override
    {
        FontTablesTest::SetUp();
        m_savedKind = KSystem::g_infoPlatform.m_dwPlatform;
        KSystem::g_infoPlatform.m_dwPlatform = 0x1000002;
        KGLFont::InitializeFontRemap();
    }
    void TearDown() override
    {
        KSystem::g_infoPlatform.m_dwPlatform = m_savedKind;
        FontTablesTest::TearDown();
    }

    static KGLGlyphMetrics Metrics(KGLFontObject &font, wchar_t code)
    {
        KGLGlyphMetrics metrics;
        std::memset(&metrics, 0x55, sizeof(metrics));
        EXPECT_EQ(0, font.DrawGlyph(nullptr, 0, &metrics, code));
        return metrics;
    }
    static KGLGlyphMetrics Metrics(SyntheticOutlineFont &font, wchar_t code)
    {
        font.Forget();
        return Metrics(static_cast<KGLFontObject &>(font), code);
    }

    uint32_t m_savedKind = 0;
};

} // namespace

TEST_F(GdiFont, DefaultFacesOnThePrefixFonts)
{
    KGLWindowsFont fresh;
    KGLGlyphMetrics untouched;
    std::memset(&untouched, 0x33, sizeof(untouched));
    EXPECT_EQ(1, fresh.DrawGlyph(nullptr, 0, &untouched, L'A'));
    EXPECT_EQ(0x33333333, untouched.advance);

    KGLWindowsFont font;
    ASSERT_EQ(0, font.CreateFont(KGLFontStyle{0, 16, L"Default"}));
    char face[64];
    font.GetSelectedFace(face, sizeof(face));
    EXPECT_STREQ("\x82\x6c\x82\x72\x20\x82\x6f\x83\x53\x83\x56\x83\x62\x83\x4e", face);
    const KGLGlyphMetrics a = Metrics(font, L'あ');
    EXPECT_EQ(0, a.sourceInfo);
    EXPECT_EQ(13, a.ascent);
    EXPECT_EQ(16, a.height);
    EXPECT_EQ(14, a.advance);
    EXPECT_EQ(10, Metrics(font, L'A').advance);
    ASSERT_GT(a.imageWidth, 0);
    ASSERT_GT(a.imageHeight, 0);
    std::vector<uint8_t> image((size_t)a.imageWidth * a.imageHeight + 1, 0xEE);
    ASSERT_EQ(0, font.DrawGlyph(image.data(), (uint32_t)image.size() - 1, &untouched, L'あ'));
    EXPECT_EQ(0xEE, image.back());
    int nInked = 0;
    for (size_t i = 0; i + 1 < image.size(); ++i)
        nInked += image[i] != 0;
    EXPECT_GT(nInked, 20);
    for (wchar_t blank : {L' ', L'\x3000'})
    {
        const KGLGlyphMetrics m = Metrics(font, blank);
        EXPECT_EQ(0, m.imageWidth * m.imageHeight) << (int)blank;
        EXPECT_GT(m.advance, 0);
    }
    // The buffer must hold the whole image: nothing is written otherwise.
    std::vector<uint8_t> small(4, 0xEE);
    EXPECT_EQ(1, font.DrawGlyph(small.data(), (uint32_t)small.size(), &untouched, L'あ'));
    EXPECT_EQ(std::vector<uint8_t>(4, 0xEE), small);

    // The ANSI path with Shift-JIS codes measures the same.
    KSystem::g_infoPlatform.m_dwPlatform = 2;
    EXPECT_EQ(14, Metrics(font, L'あ').advance);
    EXPECT_EQ(10, Metrics(font, L'A').advance);
    KSystem::g_infoPlatform.m_dwPlatform = 0x1000002;

    ASSERT_EQ(0, font.CreateFont(KGLFontStyle{0, 16, L"FixedDefault"}));
    EXPECT_EQ(16, Metrics(font, L'あ').advance);

    // Double resolution halves the metrics of the doubled font.
    ASSERT_EQ(0, font.CreateFont(KGLFontStyle{KGLFontStyle::styleDoubleResolution, 16, L"Default"}));
    const KGLGlyphMetrics d = Metrics(font, L'あ');
    EXPECT_EQ(16, d.height);
    EXPECT_NEAR(14, d.advance, 1);
    std::vector<uint8_t> halfImage((size_t)d.imageWidth * d.imageHeight);
    EXPECT_EQ(0, font.DrawGlyph(halfImage.data(), (uint32_t)halfImage.size(), &untouched, L'あ'));
}

TEST_F(GdiFont, GrayLevelsBecomeCoverage)
{
    SyntheticOutlineFont font;
    ASSERT_EQ(0, font.CreateFont(KGLFontStyle{0, 16, L"Default"}));
    // One row of four levels (pitch 4), and a second row of two (pitch 4).
    font.m_box = {4, 1, 2, font.RasterAscent() - 3};
    font.m_data = {64, 63, 32, 0};
    KGLGlyphMetrics m = Metrics(font, L'x');
    EXPECT_EQ(20, m.advance);
    EXPECT_EQ(2, m.imageLeft);
    EXPECT_EQ(3, m.imageTop);
    EXPECT_EQ(4, m.imageWidth);
    EXPECT_EQ(1, m.imageHeight);
    uint8_t out[4];
    ASSERT_EQ(0, font.DrawGlyph(out, sizeof(out), &m, L'x'));
    EXPECT_EQ(std::vector<uint8_t>({255, 255, 129, 0}), std::vector<uint8_t>(out, out + 4));

    // GDI reporting one more row than the box holds: the row is kept.
    font.m_box = {3, 2, 0, 0};
    font.m_data = {1, 2, 3, 0, 4, 5, 6, 0, 64, 64, 64, 0};
    m = Metrics(font, L'x');
    EXPECT_EQ(3, m.imageHeight);
    uint8_t rows[9];
    ASSERT_EQ(0, font.DrawGlyph(rows, sizeof(rows), &m, L'x'));
    EXPECT_EQ(255, rows[8]);
    EXPECT_EQ(4u * 255 / 63, rows[3]);
    // Otherwise a count short of the box is taken as the box.
    font.m_data.resize(4);
    m = Metrics(font, L'x');
    EXPECT_EQ(2, m.imageHeight);
}

TEST_F(GdiFont, DoubleResolutionReducesCellsOfTwoByTwo)
{
    SyntheticOutlineFont font;
    ASSERT_EQ(0, font.CreateFont(KGLFontStyle{KGLFontStyle::styleDoubleResolution, 16, L"Default"}));
    const int32_t ascent = font.RasterAscent();
    struct Case
    {
        int32_t left, width, halfLeft, halfWidth;
    } cases[] = {{3, 5, 1, 3}, {-1, 4, -1, 3}, {0, 2, 0, 1}, {2, 1, 1, 1}};
    for (const Case &c : cases)
    {
        font.m_box = {(uint32_t)c.width, 2, c.left, ascent};
        font.m_data.assign(8 * 2, 0);
        const KGLGlyphMetrics m = Metrics(font, L'x');
        EXPECT_EQ(c.halfLeft, m.imageLeft) << c.left << " " << c.width;
        EXPECT_EQ(c.halfWidth, m.imageWidth) << c.left << " " << c.width;
        EXPECT_EQ(0, m.imageTop);
        EXPECT_EQ(1, m.imageHeight);
        EXPECT_EQ(10, m.advance);
    }
    // Four full samples clamp to 255; the cells sit on even pen-relative
    // columns, so the odd left edge pairs column 0 with the column before.
    font.m_box = {3, 2, 1, ascent};
    font.m_data = {64, 64, 64, 0, 64, 64, 16, 0};
    KGLGlyphMetrics m = Metrics(font, L'x');
    ASSERT_EQ(2, m.imageWidth);
    uint8_t out[2];
    ASSERT_EQ(0, font.DrawGlyph(out, sizeof(out), &m, L'x'));
    EXPECT_EQ(128, out[0]);
    EXPECT_EQ(208, out[1]);
    font.m_box = {2, 2, 0, ascent};
    font.m_data = {64, 64, 0, 0, 64, 64, 0, 0};
    m = Metrics(font, L'x');
    ASSERT_EQ(0, font.DrawGlyph(out, 1, &m, L'x'));
    EXPECT_EQ(255, out[0]);
    // Monochrome data of the doubled raster is reduced the same way.
    font.m_format = KGLWindowsFont::outlineBitmap;
    font.m_data = {0xC0, 0, 0, 0, 0x80, 0, 0, 0};
    m = Metrics(font, L'x');
    ASSERT_EQ(0, font.DrawGlyph(out, 1, &m, L'x'));
    EXPECT_EQ(192, out[0]);
}

TEST_F(GdiFont, MonochromeBitsMostSignificantFirst)
{
    SyntheticOutlineFont font;
    ASSERT_EQ(0, font.CreateFont(KGLFontStyle{KGLFontStyle::styleNoSmooth, 16, L"Default"}));
    font.m_format = KGLWindowsFont::outlineBitmap;
    font.m_box = {10, 1, 0, 0};
    font.m_data = {0xA0, 0x40, 0, 0};
    KGLGlyphMetrics m = Metrics(font, L'x');
    ASSERT_EQ(10, m.imageWidth);
    uint8_t out[10];
    ASSERT_EQ(0, font.DrawGlyph(out, sizeof(out), &m, L'x'));
    EXPECT_EQ(std::vector<uint8_t>({255, 0, 255, 0, 0, 0, 0, 0, 0, 255}), std::vector<uint8_t>(out, out + 10));
    // A glyph without an outline in either format: an empty box, success.
    font.m_format = 0;
    m = Metrics(font, L'x');
    EXPECT_EQ(0, m.imageWidth);
    EXPECT_EQ(0, m.imageHeight);
    EXPECT_EQ(0, m.imageLeft);
    EXPECT_EQ(0, font.DrawGlyph(out, sizeof(out), &m, L'x'));
}
