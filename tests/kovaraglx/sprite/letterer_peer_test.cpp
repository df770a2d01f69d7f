// The letterer against GDI under Wine: one line laid out in the "Default"
// face at 16 advances exactly as far as GDI measures the same text in the
// same font.
#include "base/nsl_win32.h"
#include "common/kovaragl/kgl_font.h"
#include "common/kovaraglx/sprite/kglx_letterer.h"
#include "tests/support/kovaragl/font_test_support.h"

#include <gtest/gtest.h>

#include <string>

using namespace KovaraGL;

namespace {

class LettererPeer : public font_test::FontTablesTest
{};

// GDI's width of the text in the font the style describes.
int32_t GdiExtent(const KGLFontStyle &style, const std::wstring &text)
{
    LOGFONTA logFont;
    style.GetLogFont(&logFont);
    HFONT hFont = CreateFontIndirectA(&logFont);
    HDC hDC = CreateCompatibleDC(nullptr);
    if (hFont == nullptr || hDC == nullptr)
    {
        if (hFont != nullptr)
            DeleteObject(hFont);
        if (hDC != nullptr)
            DeleteDC(hDC);
        return -1;
    }
    HGDIOBJ hPrevious = SelectObject(hDC, hFont);
    SIZE size = {-1, -1};
    if (!GetTextExtentPoint32W(hDC, text.c_str(), (int)text.size(), &size))
        size.cx = -1;
    SelectObject(hDC, hPrevious);
    DeleteDC(hDC);
    DeleteObject(hFont);
    return size.cx;
}

TEST_F(LettererPeer, AdvancesMatchTheGdiExtent)
{
    KGLFont::InitializeFontRemap();
    const KGLFontStyle style = {0, 16, L"Default"};
    KGLFont font;
    ASSERT_EQ(0, font.CreateFont(style));
    const std::wstring texts[] = {L"Letters, digits 0123 and signs!?", L"ひらがなとカタカナ、かなの行。",
                                  L"Mixed かな and ASCII"};
    for (const std::wstring &text : texts)
    {
        SCOPED_TRACE(&text - texts);
        KGLLetterer letterer;
        KGLLetteringContext context;
        context.rectWritable = KGLRect(0, 0, 100000, 1000);
        ASSERT_EQ((uint32_t)text.size(), letterer.Layout(&font, context, text.c_str()));
        int32_t nSum = 0;
        for (uint32_t i = 0; i < letterer.GetGlyphCount(); ++i)
            nSum += letterer.GetGlyph(i).xAdvance;
        EXPECT_GT(nSum, 0);
        EXPECT_EQ(GdiExtent(style, text), nSum);
        EXPECT_EQ(nSum, context.ptCursor.x);
    }
}

} // namespace
