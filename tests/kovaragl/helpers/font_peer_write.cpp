// Writes the advances of the GDI font for the host's Pillow to compare
// (font_peer_test.sh):
//
//   font_peer_write OUT_FILE
//
// OUT_FILE   one line per character of a 200-character sample (ASCII, kana
//            and kanji): the code point and the advance DrawGlyph reports
//            for "Default" at 16 pixels
// Exits with 0, or 1 after printing what failed.
#include "base/nsl_charcode.h"
#include "common/kovaragl/kgl_font.h"
#include "common/kovaragl/kgl_startup.h"
#include "win32/kovaragl/kgl_windows_font.h"

#include <cstdio>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 2)
    {
        std::printf("usage: font_peer_write OUT_FILE\n");
        return 1;
    }
    KovaraGL::Initialize();
    std::vector<wchar_t> sample;
    for (wchar_t c = 0x21; c <= 0x7E; ++c)
        sample.push_back(c);
    for (wchar_t c = 0x3041; c <= 0x3093; ++c)
        sample.push_back(c);
    for (int cell = 0x21; sample.size() < 200; ++cell)
    {
        const int unit = nslJisToUnicode((uint16_t)(0x3000 | cell));
        if (unit > 0)
            sample.push_back((wchar_t)unit);
    }
    KovaraGL::KGLFont font;
    font.CreateFont(KovaraGL::KGLFontStyle{0, 16, L"Default"});
    FILE *pOut = std::fopen(argv[1], "w");
    if (pOut == nullptr)
    {
        std::printf("cannot write %s\n", argv[1]);
        return 1;
    }
    int failed = 0;
    for (wchar_t c : sample)
    {
        KovaraGL::KGLGlyphMetrics metrics;
        if (font.DrawGlyph(nullptr, 0, &metrics, c) != 0)
        {
            std::printf("no metrics for U+%04X\n", (unsigned)c);
            failed = 1;
            continue;
        }
        std::fprintf(pOut, "%u %d\n", (unsigned)c, metrics.advance);
    }
    std::fclose(pOut);
    KovaraGL::Finalize();
    return failed;
}
