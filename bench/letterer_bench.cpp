// Characters per second of the letterer over 10,000 Japanese characters at
// 16 pixels in "Default": lay out in lines of 640 pixels, decorate every
// glyph with a border of 2 and a shadow, and combine them into one image.
// The reference, in the same run, is GDI drawing the same text line by line
// with ExtTextOutW into a 32-bit DIB section of the same size.  The best of
// a few alternating rounds counts.
#include "base/nsl_charcode.h"
#include "base/nsl_processor.h"
#include "base/nsl_win32.h"
#include "bench_timing.h"
#include "common/kovaragl/kgl_font.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_startup.h"
#include "common/kovaraglx/sprite/kglx_letterer.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kCharacters = 10000;
constexpr int kRounds = 3;
constexpr int kLineWidth = 640;
constexpr int kPerLine = 40;

// Kana and level-1 kanji in table order, repeated up to the count.
std::wstring JapaneseText()
{
    std::vector<wchar_t> codes;
    for (int row = 0x24; row < 0x50; ++row)
        for (int cell = 0x21; cell <= 0x7E; ++cell)
        {
            const int unit = nslJisToUnicode((uint16_t)(row << 8 | cell));
            if (unit > 0x3000)
                codes.push_back((wchar_t)unit);
        }
    std::wstring text;
    for (int i = 0; (int)text.size() < kCharacters; ++i)
        text += codes[(size_t)i % codes.size()];
    return text;
}

} // namespace

int main()
{
    // The processor features, as the program's library start-up detects them.
    nglSetProcessorType(0);
    KovaraGL::Initialize();
    const std::wstring text = JapaneseText();
    const KovaraGL::KGLFontStyle style = {0, 16, L"Default"};
    KovaraGL::KGLFont font;
    if (font.CreateFont(style) != 0)
    {
        std::printf("no font\n");
        return 1;
    }
    KovaraGL::KGLLetterer::Decoration decoration;
    decoration.nFlags = KovaraGL::KGLTextDecoration::flagBorder | KovaraGL::KGLTextDecoration::flagShadow;
    decoration.rgbaBody = 0xFFFFFFFF;
    decoration.widthBorder = 2;
    decoration.rgbaBorder = 0xFF000080;
    decoration.rgbaShadow = 0x80000000;
    decoration.ptShadow = KovaraGL::KGLPoint(2, 2);
    const int nLines = (kCharacters + kPerLine - 1) / kPerLine;
    const int nHeight = 20 * nLines;

    uint32_t nLaidOut = 0;
    int32_t nImageHeight = 0;
    // The phases of the best round.
    double phases[3] = {0, 0, 0};
    double best = 0;
    auto letterer = [&] {
        KovaraGL::KGLLetterer work;
        KovaraGL::KGLLetteringContext context;
        context.rectWritable = KovaraGL::KGLRect(0, 0, kLineWidth - 1, 1 << 20);
        context.pitchLine = 20;
        const double t0 = Now();
        nLaidOut = work.Layout(&font, context, text.c_str());
        const double t1 = Now();
        work.DecorateRange(decoration, 0, -1);
        const double t2 = Now();
        work.Combine();
        const double t3 = Now();
        if (best == 0 || t3 - t0 < best)
        {
            best = t3 - t0;
            phases[0] = t1 - t0;
            phases[1] = t2 - t1;
            phases[2] = t3 - t2;
        }
        nImageHeight =
            work.GetGlyphCount() != 0 && work.GetGlyph(0).pImage != nullptr ? work.GetGlyph(0).pImage->height : 0;
    };

    LOGFONTA logFont;
    style.GetLogFont(&logFont);
    HDC hDC = ::CreateCompatibleDC(nullptr);
    HFONT hFont = ::CreateFontIndirectA(&logFont);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = kLineWidth;
    info.bmiHeader.biHeight = -nHeight;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void *pBits = nullptr;
    HBITMAP hBitmap = ::CreateDIBSection(hDC, &info, DIB_RGB_COLORS, &pBits, nullptr, 0);
    HGDIOBJ hOldBitmap = ::SelectObject(hDC, hBitmap);
    HGDIOBJ hOldFont = ::SelectObject(hDC, hFont);
    ::SetBkMode(hDC, TRANSPARENT);
    ::SetTextColor(hDC, RGB(255, 255, 255));
    auto gdi = [&] {
        for (int line = 0; line < nLines; ++line)
        {
            const size_t first = (size_t)line * kPerLine;
            const size_t n = first + kPerLine <= text.size() ? kPerLine : text.size() - first;
            ::ExtTextOutW(hDC, 0, 20 * line, 0, nullptr, text.c_str() + first, (UINT)n, nullptr);
        }
        ::GdiFlush();
    };

    double engine = 0, reference = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        const double e = BestOf(1, letterer), r = BestOf(1, gdi);
        engine = round == 0 || e < engine ? e : engine;
        reference = round == 0 || r < reference ? r : reference;
    }
    ::SelectObject(hDC, hOldFont);
    ::SelectObject(hDC, hOldBitmap);
    ::DeleteObject(hBitmap);
    ::DeleteObject(hFont);
    ::DeleteDC(hDC);

    std::printf("text: %u of %d Japanese characters at 16 px, combined image %d rows\n", nLaidOut, (int)text.size(),
                (int)nImageHeight);
    std::printf("letterer, layout + border 2 and shadow + combine: %.0f characters/s\n", text.size() / engine);
    std::printf("  of which layout %.0f%%, decoration %.0f%%, combining %.0f%%\n", 100 * phases[0] / best,
                100 * phases[1] / best, 100 * phases[2] / best);
    std::printf("GDI ExtTextOutW into a DIB section: %.0f characters/s\n", text.size() / reference);
    std::printf("time ratio letterer / GDI: %.2f\n", engine / reference);
    std::printf("letterer/gdi: %.3f\n", engine / reference);
    KovaraGL::Finalize();
    return 0;
}
