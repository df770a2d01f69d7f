// Glyphs per second of the GDI font (DrawGlyph for the metrics, then again
// for the coverage image, as text code calls it) over 2,000 different kanji
// at 16 pixels in "Default", against raw GetGlyphOutlineW calls with
// GGO_GRAY8_BITMAP on the same font in the same run (one size query and one
// data fetch per glyph).  The best of a few alternating rounds counts.
#include "base/nsl_charcode.h"
#include "base/nsl_win32.h"
#include "bench_timing.h"
#include "common/kovaragl/kgl_font.h"
#include "common/kovaragl/kgl_startup.h"
#include "win32/kovaragl/kgl_windows_font.h"

#include <cstdio>
#include <vector>

namespace {

constexpr int kGlyphs = 2000;
constexpr int kRounds = 7;

// Level-1 kanji in table order, JIS rows 0x30 to 0x4F.
std::vector<wchar_t> Kanji()
{
    std::vector<wchar_t> codes;
    for (int row = 0x30; row < 0x50 && (int)codes.size() < kGlyphs; ++row)
        for (int cell = 0x21; cell <= 0x7E && (int)codes.size() < kGlyphs; ++cell)
        {
            const int unit = nslJisToUnicode((uint16_t)(row << 8 | cell));
            if (unit > 0)
                codes.push_back((wchar_t)unit);
        }
    return codes;
}

} // namespace

int main()
{
    KovaraGL::Initialize();
    const std::vector<wchar_t> codes = Kanji();
    std::vector<uint8_t> image(1 << 16);
    const KovaraGL::KGLFontStyle style = {0, 16, L"Default"};

    KovaraGL::KGLWindowsFont font;
    font.CreateFont(style);
    long long nInk = 0;
    auto engineRound = [&] {
        // Every round rasterises: the glyph cache starts empty.
        font.CreateFont(style);
        for (wchar_t code : codes)
        {
            KovaraGL::KGLGlyphMetrics metrics;
            if (font.DrawGlyph(nullptr, 0, &metrics, code) != 0)
                continue;
            font.DrawGlyph(image.data(), (uint32_t)image.size(), &metrics, code);
            nInk += image[0];
        }
    };

    LOGFONTA logFont;
    style.GetLogFont(&logFont);
    HDC hDC = ::CreateCompatibleDC(nullptr);
    HFONT hFont = ::CreateFontIndirectA(&logFont);
    HGDIOBJ hOld = ::SelectObject(hDC, hFont);
    static const MAT2 kIdentity = {{0, 1}, {0, 0}, {0, 0}, {0, 1}};
    auto rawRound = [&] {
        for (wchar_t code : codes)
        {
            GLYPHMETRICS metrics;
            const DWORD n = ::GetGlyphOutlineW(hDC, code, GGO_GRAY8_BITMAP, &metrics, 0, nullptr, &kIdentity);
            if (n == GDI_ERROR || n > image.size())
                continue;
            ::GetGlyphOutlineW(hDC, code, GGO_GRAY8_BITMAP, &metrics, n, image.data(), &kIdentity);
            nInk += image[0];
        }
    };
    // The two alternate round by round, so that a busy spell of the machine
    // falls on both.
    double engine = 0, raw = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        const double e = BestOf(1, engineRound), r = BestOf(1, rawRound);
        engine = round == 0 || e < engine ? e : engine;
        raw = round == 0 || r < raw ? r : raw;
    }
    ::SelectObject(hDC, hOld);
    ::DeleteObject(hFont);
    ::DeleteDC(hDC);

    std::printf("glyphs: %d kanji at 16 px (checksum %lld)\n", (int)codes.size(), nInk & 1);
    std::printf("DrawGlyph, metrics and image: %.0f glyphs/s\n", codes.size() / engine);
    std::printf("GetGlyphOutlineW GGO_GRAY8_BITMAP, size and data: %.0f glyphs/s\n", codes.size() / raw);
    std::printf("overhead ratio (aim at most 1.5): %.2f\n", engine / raw);
    KovaraGL::Finalize();
    return 0;
}
