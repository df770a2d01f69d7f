// The font style's GDI description: height, weight, italic, character set
// and the face in the system code page, cut to the 32-byte field.
#include "common/kovaragl/kgl_font.h"

#include "base/nsl_win32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace KovaraGL;

TEST(FontStyle, LogFontFromTheStyle)
{
    const std::wstring longFace(40, L'W');
    struct Case
    {
        KGLFontStyle style;
        LONG nWeight;
        BYTE nItalic;
        const char *pszFace;
    } cases[] = {
        {{0, 16, L"Default"}, 0, 0, "Default"},
        {{KGLFontStyle::styleBold, 24, L"Arial"}, 700, 0, "Arial"},
        {{KGLFontStyle::styleItalic | KGLFontStyle::styleNoSmooth, -12, nullptr}, 0, 1, ""},
        {{KGLFontStyle::styleBold | KGLFontStyle::styleItalic, 8, L""}, 700, 1, ""},
        // The runner's code page is Shift-JIS: two bytes per character.
        {{0, 10, L"ＭＳ ゴシック"}, 0, 0, "\x82\x6c\x82\x72\x20\x83\x53\x83\x56\x83\x62\x83\x4e"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.pszFace);
        LOGFONTA font;
        std::memset(&font, 0x5A, sizeof(font));
        c.style.GetLogFont(&font);
        EXPECT_EQ(c.style.size, font.lfHeight);
        EXPECT_EQ(0, font.lfWidth);
        EXPECT_EQ(0, font.lfEscapement);
        EXPECT_EQ(c.nWeight, font.lfWeight);
        EXPECT_EQ(c.nItalic, font.lfItalic);
        EXPECT_EQ(0, font.lfUnderline);
        EXPECT_EQ(DEFAULT_CHARSET, font.lfCharSet);
        EXPECT_EQ(0, font.lfQuality);
        EXPECT_EQ(0, font.lfPitchAndFamily);
        EXPECT_STREQ(c.pszFace, font.lfFaceName);
    }
    // A face longer than the field keeps its first 32 bytes, unterminated.
    LOGFONTA font;
    KGLFontStyle{0, 10, longFace.c_str()}.GetLogFont(&font);
    EXPECT_EQ(std::string(32, 'W'), std::string(font.lfFaceName, 32));
}
