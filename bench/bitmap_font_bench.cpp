// Scaled glyph draws of a bitmap font against stb's resizer.
//
// A bitmap font of one 24-pixel entry is built in memory from 2,000 level-1
// kanji rendered by the GDI font at 24 pixels.  A reference font at 16 and
// one at 40 pixels draw every glyph (metrics, then the image), and
// stbir_resize_uint8 resizes the same coverage images to the same sizes in
// the same run.  Printed: draws per second of both and
// "bitmap-font-scale/stbir: R", the time ratio.  The best of a few
// alternating rounds counts.
#include "base/nsl_charcode.h"
#include "bench_timing.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovaragl/kgl_bitmap_font.h"
#include "common/kovaragl/kgl_startup.h"
#include "tests/support/kovaragl/bitmap_font_builder.h"
#include "win32/kovaragl/kgl_windows_font.h"

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include "stb/stb_image_resize.h"

#include <cstdio>
#include <memory>
#include <vector>

namespace {

namespace bfb = bitmap_font_builder;

// Compares drawing scaled glyphs through the engine's bitmap font with resizing the same coverage
// images through stb. Kanji are first rendered at 24 pixels, and those images feed both sides:
// they are packed into a font file in memory for the engine and passed directly to the resizer.
// Two font objects at 16 and 40 pixels then draw each glyph, and the resizer covers the same two
// sizes. The sides take turns round by round, and the shortest time of each goes into the printed
// ratio.
constexpr int kGlyphs = 2000;
constexpr int kRounds = 5;
constexpr int kNominal = 24;

// One rendered glyph: its character, the left and top offsets of its image, and w x h coverage
// bytes without row padding.
struct Source
{
    wchar_t code;
    int32_t x, y;
    uint32_t w, h;
    std::vector<uint8_t> image;
};

// Walks JIS codes row by row, 94 cells to a row, and skips codes without a Unicode mapping or with
// an empty image. It stops at kGlyphs, but can return fewer if the range runs out, so later
// figures use the vector's size.
std::vector<Source> RenderKanji()
{
    std::vector<Source> glyphs;
    KovaraGL::KGLWindowsFont font;
    font.CreateFont(KovaraGL::KGLFontStyle{0, kNominal, L"Default"});
    for (int row = 0x30; row < 0x50 && static_cast<int>(glyphs.size()) < kGlyphs; ++row)
        for (int cell = 0x21; cell <= 0x7E && static_cast<int>(glyphs.size()) < kGlyphs; ++cell) {
            const int unit = nslJisToUnicode(static_cast<uint16_t>(row << 8 | cell));
            if (unit <= 0)
                continue;
            KovaraGL::KGLGlyphMetrics m = {};
            // The call without a buffer only fetches the metrics, which give the size to allocate
            // before the second call renders the image.
            if (font.DrawGlyph(nullptr, 0, &m, static_cast<wchar_t>(unit)) != 0 || m.imageWidth <= 0 ||
                m.imageHeight <= 0)
                continue;
            Source glyph = {static_cast<wchar_t>(unit), m.imageLeft, m.imageTop, static_cast<uint32_t>(m.imageWidth),
                            static_cast<uint32_t>(m.imageHeight), {}};
            glyph.image.resize(glyph.w * glyph.h);
            font.DrawGlyph(glyph.image.data(), static_cast<uint32_t>(glyph.image.size()), &m, glyph.code);
            glyphs.push_back(std::move(glyph));
        }
    return glyphs;
}

bfb::Bytes BuildFont(const std::vector<Source> &glyphs)
{
    bfb::Entry entry;
    entry.size = kNominal;
    bfb::Bytes body;
    for (const Source &glyph : glyphs) {
        // This offset is provisional: it is the end of the body before any padding.
        entry.index.push_back({static_cast<uint32_t>(glyph.code), static_cast<uint32_t>(body.size())});
        // Glyph headers never straddle a page: pad to the next page first.
        const size_t inPage = body.size() % KovaraGL::KGLBitmapFontLoader::kPageSize;
        // With 12 bytes left in the page, a 20-byte header does not fit, so 12 zero bytes are
        // added and the index entry is moved to the new end. Without that update the index would
        // point at the padding.
        if (inPage + 20 > KovaraGL::KGLBitmapFontLoader::kPageSize) {
            body.resize(body.size() + (KovaraGL::KGLBitmapFontLoader::kPageSize - inPage), 0);
            entry.index.back().offset = static_cast<uint32_t>(body.size());
        }
        bfb::Glyph(body, static_cast<uint32_t>(body.size()), kNominal, glyph.x, glyph.y, glyph.w, glyph.h,
                   glyph.image);
    }
    return bfb::Font({entry}, body);
}

} // namespace

int main()
{
    KovaraGL::Initialize();
    const std::vector<Source> glyphs = RenderKanji();
    bfb::Bytes file = BuildFont(glyphs);
    KovaraGL::KGLBitmapFontLoader loader;
    KSystem::KMemoryReferenceFile *pFile = new KSystem::KMemoryReferenceFile;
    pFile->AttachMemory(file.data(), static_cast<uint32_t>(file.size()));
    if (loader.Open(pFile) != 0) {
        std::printf("bitmap-font: the built font does not open\n");
        return 1;
    }
    std::unique_ptr<KovaraGL::KGLFontObject> pSmall(loader.CreateFontObject(KovaraGL::KGLFontStyle{0, 16, L"B"}));
    std::unique_ptr<KovaraGL::KGLFontObject> pLarge(loader.CreateFontObject(KovaraGL::KGLFontStyle{0, 40, L"B"}));
    std::vector<uint8_t> out(256 * 256);
    long long nInk = 0;
    auto engineRound = [&] {
        for (KovaraGL::KGLFontObject *pFont : {pSmall.get(), pLarge.get()})
            for (const Source &glyph : glyphs) {
                KovaraGL::KGLGlyphMetrics m;
                if (pFont->DrawGlyph(nullptr, 0, &m, glyph.code) != 0)
                    continue;
                pFont->DrawGlyph(out.data(), static_cast<uint32_t>(out.size()), &m, glyph.code);
                // Reading a byte of each result makes the drawing count towards printed output, so
                // the work has a visible use. The resizer's round does the same.
                nInk += out[0];
            }
    };
    auto stbRound = [&] {
        for (int size : {16, 40})
            for (const Source &glyph : glyphs) {
                // Sizes are scaled with rounding up: a width of 23 becomes (23 * 16 + 23) / 24 =
                // 16 at size 16, and 39 at size 40. A nonempty glyph therefore never shrinks to
                // zero.
                const int w = static_cast<int>((glyph.w * size + kNominal - 1) / kNominal);
                const int h = static_cast<int>((glyph.h * size + kNominal - 1) / kNominal);
                stbir_resize_uint8(glyph.image.data(), static_cast<int>(glyph.w), static_cast<int>(glyph.h), 0,
                                   out.data(), w, h, 0, 1);
                nInk += out[0];
            }
    };
    double engine = 0, stb = 0;
    for (int round = 0; round < kRounds; ++round) {
        // BestOf with one round is a plain timing here; the minimum is kept by the lines below, so
        // that engine and resizer can alternate.
        const double e = BestOf(1, engineRound), s = BestOf(1, stbRound);
        engine = round == 0 || e < engine ? e : engine;
        stb = round == 0 || s < stb ? s : stb;
    }
    // Each round covers every glyph at two sizes, so 2,000 glyphs make 4,000 draws.
    const double draws = 2.0 * static_cast<double>(glyphs.size());
    std::printf("glyphs: %d kanji at %d px scaled to 16 and 40 (checksum %lld)\n", static_cast<int>(glyphs.size()),
                kNominal, nInk & 1);
    std::printf("reference font, metrics and image: %.0f draws/s\n", draws / engine);
    std::printf("stbir_resize_uint8: %.0f resizes/s\n", draws / stb);
    // This is time over time: below 1 means the engine's font is faster than the resizer.
    std::printf("bitmap-font-scale/stbir: %.2f\n", engine / stb);
    KovaraGL::Finalize();
    return 0;
}
