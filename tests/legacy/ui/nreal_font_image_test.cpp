// The legacy font image: the layout rules with the box font (no-break
// carry, hyphenation, words wider than the area, line feeds, pitch,
// vertical columns, the even distribution, measuring), both code forms of
// the no-break set, glyph bitmaps (one-bit and grey, short strides), GDI
// glyphs, the font object and the face and style helpers.
#include "legacy/sprite/nimage_sprite.h"
#include "legacy/ui/nfont_object.h"
#include "legacy/ui/nreal_font_image.h"
#include "legacy/ui/nstatic_text_sprite.h"
#include "tests/legacy/ui/ui_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Forces the UTF-16 glyph functions, as on systems before XP.
struct NRealFontImageTestSeam
{
    static void UseWideApi(NRealFontImage &image, bool bWide) { image.SelectGlyphApi(bWide); }
};

namespace {

using uitest::BoxFontTest;

struct Glyph
{
    int32_t x, y, w, h;
    bool operator==(const Glyph &o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

std::vector<Glyph> Glyphs(const NRealFontImage &image)
{
    std::vector<Glyph> glyphs;
    for (uint32_t i = 0; i < image.GetGlyphCount(); ++i)
    {
        NImageSprite *p = image.GetGlyphAt(static_cast<int32_t>(i));
        const NGL_POINT at = p->GetPosition();
        glyphs.push_back(Glyph{at.x, at.y, p->GetWidth(), p->GetHeight()});
    }
    return glyphs;
}

// Horizontal box-font glyph of a code at pen (x, y) with line height 16.
Glyph At(int32_t penX, int32_t penY, bool bWide)
{
    return Glyph{penX + 1, penY + 16 - 1 - uitest::kAscent + uitest::kBoxTop, bWide ? 14 : 6, 12};
}

struct LayoutCase
{
    const char *name;
    const wchar_t *text;
    NGL_RECT area;
    int32_t pitch;
    int32_t returned;
    std::vector<Glyph> glyphs;
    NGL_POINT pen;
};

TEST_F(BoxFontTest, LegacyFontImageLayoutRules)
{
    const std::vector<LayoutCase> cases = {
        // The hiragana before "。」" goes to the next line with them.
        {"carry",
         L"あいう。」",
         {0, 0, 47, 400},
         0,
         5,
         {At(0, 0, true), At(16, 0, true), At(0, 16, true), At(16, 16, true), At(32, 16, true)},
         {48, 16}},
        // Four no-break codes ending at the first overflowing one: the
        // break stays before it.
        {"carry limit",
         L"あい、、、、う",
         {0, 0, 79, 400},
         0,
         7,
         {At(0, 0, true), At(16, 0, true), At(32, 0, true), At(48, 0, true), At(64, 0, true), At(0, 16, true),
          At(16, 16, true)},
         {32, 16}},
        // Six letters hyphenated at the last place where "-" fits.
        // "xy abc-" would end at 56 > 55: "xy ab-", then "cdef".
        {"hyphen",
         L"xy abcdef",
         {0, 0, 55, 400},
         0,
         9,
         {At(0, 0, false), At(8, 0, false), At(24, 0, false), At(32, 0, false), At(40, 0, false), At(0, 16, false),
          At(8, 16, false), At(16, 16, false), At(24, 16, false)},
         {32, 16}},
        // Five letters move whole.
        {"short word",
         L"xy abcde",
         {0, 0, 55, 400},
         0,
         8,
         {At(0, 0, false), At(8, 0, false), At(0, 16, false), At(8, 16, false), At(16, 16, false), At(24, 16, false),
          At(32, 16, false)},
         {40, 16}},
        // Wider than the area: an empty line, then one code per line.
        {"wide word",
         L"abcdefgh",
         {0, 0, 15, 400},
         0,
         8,
         {At(0, 16, false), At(0, 32, false), At(0, 48, false), At(0, 64, false), At(0, 80, false), At(0, 96, false),
          At(0, 112, false), At(8, 112, false)},
         {16, 112}},
        {"line feed end", L"ab\n", {0, 0, 100, 400}, 0, 3, {At(0, 0, false), At(8, 0, false)}, {0, 16}},
        {"open end", L"ab", {0, 0, 100, 400}, 0, 2, {At(0, 0, false), At(8, 0, false)}, {16, 0}},
        {"control codes", L"a\tb", {0, 0, 100, 400}, 0, 3, {At(0, 0, false), At(8, 0, false)}, {16, 0}},
        // The pitch moves the pen; breaks use the natural widths.
        {"pitch", L"あいう", {0, 0, 31, 400}, 10, 3, {At(0, 0, true), At(10, 0, true), At(0, 16, true)}, {10, 16}},
        // The area ends: the codes laid out so far.
        {"area end",
         L"あいうえ",
         {0, 0, 31, 20},
         0,
         4,
         {At(0, 0, true), At(16, 0, true), At(0, 16, true), At(16, 16, true)},
         {32, 16}},
        {"area exhausted",
         L"あいうえお",
         {0, 0, 31, 20},
         0,
         4,
         {At(0, 0, true), At(16, 0, true), At(0, 16, true), At(16, 16, true)},
         {0, 32}},
        {"empty", L"", {0, 0, 31, 15}, 0, 0, {}, {0, 0}},
    };
    for (const LayoutCase &c : cases)
    {
        SCOPED_TRACE(c.name);
        NRealFontImage image;
        image.SetFont(uitest::NewBoxFont());
        image.SetArea(c.area);
        image.SetPitch(c.pitch);
        EXPECT_EQ(c.returned, image.OutputText(c.text));
        EXPECT_EQ(c.glyphs, Glyphs(image));
        EXPECT_EQ(c.pen.x, image.GetPen().x);
        EXPECT_EQ(c.pen.y, image.GetPen().y);
    }
    NRealFontImage image;
    EXPECT_EQ(0, image.OutputText(nullptr));
}

// Columns from right to left, glyphs turned a quarter clockwise, and the
// layout stops at a column wholly left of x = 0.
TEST_F(BoxFontTest, LegacyFontImageVerticalColumns)
{
    NRealFontImage image;
    image.SetFont(uitest::NewBoxFont());
    image.SetArea(NGL_RECT{0, 0, 31, 31});
    image.SetVertical(true);
    image.SetPen(NGL_POINT{20, 0});
    // The third column starts at x = -12 and still reaches into the area;
    // the fourth would lie wholly left of it.
    EXPECT_EQ(6, image.OutputText(L"あいうえおかきく"));
    // x = pen x + line height - box height - top offset; y = pen y + origin.
    const std::vector<Glyph> expected = {{22, 1, 12, 14}, {22, 17, 12, 14}, {6, 1, 12, 14},
                                         {6, 17, 12, 14}, {-10, 1, 12, 14}, {-10, 17, 12, 14}};
    EXPECT_EQ(expected, Glyphs(image));
    EXPECT_EQ(-28, image.GetPen().x);
    // The old pixel (r, c) stands at row c, column height - 1 - r.
    const NGL_IMAGE_INFO *p = image.GetGlyphAt(0)->GetImageInfo();
    for (int32_t r = 0; r < uitest::kBoxHeight; ++r)
        for (int32_t c = 0; c < 14; ++c)
            ASSERT_EQ(uitest::PatternOf(L'あ', r, c), p->pixels[p->bytesPerLine * c + (uitest::kBoxHeight - 1 - r)]);
}

TEST_F(BoxFontTest, LegacyFontImageDistributionAndMeasure)
{
    NRealFontImage image;
    image.SetFont(uitest::NewBoxFont());
    // (20 - 24) / 3 = -1, the pen starts at x - 1.
    EXPECT_EQ(0, image.OutputDistributed(L"abc", 0, 0, 20));
    EXPECT_EQ((std::vector<Glyph>{At(-1, 0, false), At(6, 0, false), At(13, 0, false)}), Glyphs(image));
    EXPECT_EQ(0, image.GetPen().x);
    image.DeleteGlyphs();
    // Spread over 64: spacing (64 - 32) / 3 = 10, the pen starts at 5; the
    // full-width space draws nothing but takes its room.
    EXPECT_EQ(0, image.OutputDistributed(L"a\x3000"
                                         L"b",
                                         0, 0, 64));
    EXPECT_EQ((std::vector<Glyph>{At(5, 0, false), At(49, 0, false)}), Glyphs(image));
    EXPECT_EQ(48, image.MeasureText(L"a\tb\nあ"));
    EXPECT_EQ(0, image.MeasureText(nullptr));
    EXPECT_EQ(nullptr, image.GetGlyphAt(2));
    EXPECT_EQ(nullptr, image.GetGlyphAt(-1));
}

TEST(LegacyFontImage, NoBreakSetInBothCodeForms)
{
    const wchar_t *set = L",.!?;:)]，．、。！？；：」】）〕｝〉》』ぁぃぅぇぉっゃゅょァィゥェォッャュョー～";
    ASSERT_EQ(44u, std::wcslen(set));
    NRealFontImage image;
    // Every system this runs on is XP or later: system code page codes.
    EXPECT_FALSE(image.IsWideApi());
    for (const wchar_t *p = set; *p != 0; ++p)
    {
        char bytes[4] = {};
        const int n = ::WideCharToMultiByte(CP_ACP, 0, p, 1, bytes, 4, nullptr, nullptr);
        const uint32_t code = n == 2 ? uint8_t(bytes[0]) * 256u + uint8_t(bytes[1]) : uint8_t(bytes[0]);
        EXPECT_TRUE(image.IsNoBreakChar(code)) << code;
    }
    EXPECT_TRUE(image.IsNoBreakChar(0x8142));  // "。"
    EXPECT_FALSE(image.IsNoBreakChar(0x82A0)); // "あ"
    NRealFontImageTestSeam::UseWideApi(image, true);
    EXPECT_TRUE(image.IsWideApi());
    for (const wchar_t *p = set; *p != 0; ++p)
        EXPECT_TRUE(image.IsNoBreakChar(static_cast<uint16_t>(*p)));
    EXPECT_FALSE(image.IsNoBreakChar(0x8142));
    EXPECT_FALSE(image.IsNoBreakChar(L'あ'));
}

BITMAPINFOHEADER Header(int32_t w, int32_t h, uint16_t bits, uint32_t size)
{
    BITMAPINFOHEADER header{};
    header.biSize = sizeof(header);
    header.biWidth = w;
    header.biHeight = h;
    header.biPlanes = 1;
    header.biBitCount = bits;
    header.biSizeImage = size;
    return header;
}

// One-bit rows most significant bit first, 8-bit rows copied, strides from
// the size or the DWORD rule; an empty bitmap or a stride shorter than a
// row gives no sprite instead of reading past the bitmap.
TEST(LegacyFontImage, GlyphBitmapsAndShortStrides)
{
    NRealFontImage image;
    const uint8_t one[8] = {0xA0, 0, 0, 0, 0x5F, 0xFF, 0, 0};
    BITMAPINFOHEADER h1 = Header(12, 2, 1, 0);
    NImageSprite *p = image.MakeGlyphSprite(&h1, one);
    ASSERT_NE(nullptr, p);
    const NGL_IMAGE_INFO *info = p->GetImageInfo();
    EXPECT_EQ(2u, info->format);
    const uint8_t row0[12] = {255, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const uint8_t row1[12] = {0, 255, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255};
    EXPECT_EQ(0, std::memcmp(info->pixels, row0, 12));
    EXPECT_EQ(0, std::memcmp(info->pixels + info->bytesPerLine, row1, 12));
    delete p;

    const uint8_t grey[12] = {64, 21, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8};
    BITMAPINFOHEADER h8 = Header(3, 2, 8, 8);
    p = image.MakeGlyphSprite(&h8, grey);
    ASSERT_NE(nullptr, p);
    NRealFontImage::ExpandGrayLevels(p->GetImageInfo());
    info = p->GetImageInfo();
    EXPECT_EQ(255, info->pixels[0]);
    EXPECT_EQ(85, info->pixels[1]);
    EXPECT_EQ(0, info->pixels[2]);
    EXPECT_EQ(255 * 1 / 63, info->pixels[info->bytesPerLine]);
    EXPECT_EQ(255 * 3 / 63, info->pixels[info->bytesPerLine + 2]);
    delete p;

    BITMAPINFOHEADER zeroHeight = Header(3, 0, 8, 12);
    EXPECT_EQ(nullptr, image.MakeGlyphSprite(&zeroHeight, grey));
    BITMAPINFOHEADER zeroWidth = Header(0, 2, 8, 12);
    EXPECT_EQ(nullptr, image.MakeGlyphSprite(&zeroWidth, grey));
    BITMAPINFOHEADER shortStride = Header(16, 2, 8, 8);
    EXPECT_EQ(nullptr, image.MakeGlyphSprite(&shortStride, grey));
    BITMAPINFOHEADER shortBits = Header(40, 2, 1, 4);
    EXPECT_EQ(nullptr, image.MakeGlyphSprite(&shortBits, one));
}

// A font object registered under a face for a GDI layout.
struct GdiFont
{
    NFontObject font;
    explicit GdiFont(const char *face, int32_t height) : font(height, 0, 0, 0, 400, 0, 0, 0, 128, 0, 0, 0, 0, face)
    {
        font.CreateFont();
    }
};

// GDI glyphs without a KGLFont: one-bit pixels are exactly 0 or 255, grey
// ones come from the 65 levels; the UTF-16 seam lays out a character the
// system code page lacks.
TEST(LegacyFontImage, GdiGlyphsInBothModes)
{
    GdiFont gothic("IPAGothic", 24);
    ASSERT_NE(nullptr, gothic.font.GetFontHandle());
    for (uint8_t antialias : {uint8_t(0), uint8_t(1)})
    {
        NRealFontImage image;
        image.m_hFont = gothic.font.GetFontHandle();
        image.m_bAntialias = antialias;
        ASSERT_EQ(4, image.OutputText(L"Aあ漢g"));
        ASSERT_EQ(4u, image.GetGlyphCount());
        bool bGrey = false;
        for (uint32_t i = 0; i < image.GetGlyphCount(); ++i)
        {
            const NGL_IMAGE_INFO *p = image.GetGlyphAt(static_cast<int32_t>(i))->GetImageInfo();
            ASSERT_GT(p->width, 0);
            for (int32_t y = 0; y < p->height; ++y)
                for (int32_t x = 0; x < p->width; ++x)
                {
                    const uint8_t v = p->pixels[p->bytesPerLine * y + x];
                    if (antialias == 0)
                        ASSERT_TRUE(v == 0 || v == 255) << int(v);
                    else if (v != 0 && v != 255)
                        bGrey = true;
                }
        }
        EXPECT_EQ(antialias != 0, bGrey);
        // Advances are the GDI widths: the pen moved by all four.
        EXPECT_EQ(image.MeasureText(L"Aあ漢g"), image.GetPen().x);
    }
    // U+1E01 has no code in the system code page: "?" in that form, its
    // own glyph in the UTF-16 form.
    NRealFontImage narrow;
    narrow.m_hFont = gothic.font.GetFontHandle();
    narrow.OutputText(L"\x1E01");
    NRealFontImage wide;
    NRealFontImageTestSeam::UseWideApi(wide, true);
    wide.m_hFont = gothic.font.GetFontHandle();
    EXPECT_EQ(1, wide.OutputText(L"\x1E01"));
    EXPECT_EQ(narrow.MeasureText(L"?"), narrow.MeasureText(L"\x1E01"));
}

TEST(LegacyFontObject, AccessorsFaceBoundAndHandle)
{
    NFontObject plain;
    EXPECT_EQ(0, plain.GetSize(nullptr));
    EXPECT_EQ(1, plain.GetCharSet());
    EXPECT_STREQ("", plain.GetFaceName());
    plain.SetSize(20, 7);
    int32_t width = 0;
    EXPECT_EQ(20, plain.GetSize(&width));
    EXPECT_EQ(7, width);
    plain.SetWeight(700);
    plain.SetItalic(2);
    plain.SetUnderline(1);
    plain.SetStrikeOut(0);
    plain.SetPitchAndFamily(0x31);
    EXPECT_EQ(700, plain.GetWeight());
    EXPECT_TRUE(plain.IsItalic());
    EXPECT_TRUE(plain.IsUnderline());
    EXPECT_FALSE(plain.IsStrikeOut());
    EXPECT_EQ(0x31, plain.GetPitchAndFamily());
    const std::string longName(40, 'x');
    plain.SetFaceName(longName.c_str());
    EXPECT_EQ(31u, std::strlen(plain.GetFaceName()));
    plain.SetFaceName(nullptr);
    EXPECT_STREQ("", plain.GetFaceName());

    NFontObject font(-16, 0, 0, 0, 400, 0, 0, 0, 1, 0, 0, 0, 0, "IPAPGothic");
    EXPECT_STREQ("IPAPGothic", font.GetFaceName());
    HFONT first = font.CreateFont();
    ASSERT_NE(nullptr, first);
    HFONT second = font.CreateFont();
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(second, font.GetFontHandle());
    font.DeleteFont();
    EXPECT_EQ(nullptr, font.GetFontHandle());
    NFontObject copy(font.GetLogFont());
    EXPECT_EQ(-16, copy.GetSize(nullptr));
    EXPECT_STREQ("IPAPGothic", copy.GetFaceName());
}

TEST(LegacyFontHelpers, FaceListsAndFontStyles)
{
    char face[32] = {};
    const struct
    {
        const char *list;
        const char *expected;
    } cases[] = {
        {"NoSuchFaceA;IPAPGothic;NoSuchFaceB", "IPAPGothic"},
        {"NoSuchFaceA;NoSuchFaceB;NoSuchFaceC", "NoSuchFaceC"},
        {";IPAPGothic", ";IPAPGothic"},
        {"IPAPGothic", "IPAPGothic"},
        {"IPAGothic;IPAPGothic", "IPAGothic"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(std::strlen(c.expected), nglResolveFontFace(c.list, face, sizeof(face)));
        EXPECT_STREQ(c.expected, face);
    }

    LOGFONTA style;
    EXPECT_EQ(1, nglGetFontStyle(nullptr, &style));
    EXPECT_EQ(16, style.lfHeight);
    EXPECT_EQ(0, style.lfWeight);
    EXPECT_STREQ("", style.lfFaceName);
    NFontObject font(24, 0, 0, 0, 700, 1, 0, 0, 1, 0, 0, 0, 0, "IPAPGothic");
    ASSERT_NE(nullptr, font.CreateFont());
    EXPECT_EQ(0, nglGetFontStyle(font.GetFontHandle(), &style));
    EXPECT_GT(style.lfHeight, 20);
    EXPECT_LE(style.lfHeight, 24);
    EXPECT_EQ(700, style.lfWeight);
    EXPECT_NE(0, style.lfItalic);
    EXPECT_EQ(0, style.lfQuality);
    // The face as the system names it (its Japanese name here).
    EXPECT_NE(0u, std::strlen(style.lfFaceName));
}

} // namespace
