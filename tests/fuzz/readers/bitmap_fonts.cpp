// Reader of bitmap-font files (KGLBitmapFontLoader): every indexed glyph of
// every entry read unscaled, and through reference fonts at three other
// sizes, metrics first and then the image into a buffer of exactly the size
// the metrics give.
#include "fuzz_harness.h"

#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovaragl/kgl_bitmap_font.h"
#include "tests/support/kovaragl/bitmap_font_builder.h"

#include <memory>
#include <vector>

#include "tests/kovaragl/data/bitmap_font_fixture.inc"

namespace {

namespace bfb = bitmap_font_builder;
using KovaraGL::KGLBitmapFontLoader;
using KovaraGL::KGLFontObject;
using KovaraGL::KGLGlyphMetrics;

// Larger images than this are not asked for: the reader must refuse them
// itself, which the glyph-side cap already checks.
constexpr uint64_t kImageCap = 4096ull * 4096ull;

// Each input is opened as a font file and walked entry by entry, glyph by glyph. A glyph is asked
// for twice, first without a buffer to learn its metrics and then with a buffer sized from them,
// and one marker byte behind the buffer shows a write past the end. The same two steps run on the
// loader itself and on font objects it creates at several sizes. Damaged files may be refused and
// damaged glyphs may fail, but intact seeds must read completely.
class BitmapFontReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "bitmap_font"; }
    uint32_t SeedNumber() const override { return 0xB17F; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(
            Fuzz::MakeSeed("fixture", Fuzz::Bytes(kBitmapFontFixture, kBitmapFontFixture + sizeof kBitmapFontFixture)));
        // Two entries and a glyph whose image crosses a page boundary.
        bfb::Bytes glyphs;
        bfb::Glyph(glyphs, 0, 6, 1, 2, 3, 2, {1, 2, 3, 4, 5, 6});
        // The record starts 24 bytes before the page ends, too little for its header together with
        // 16 image bytes.
        bfb::Glyph(glyphs, KGLBitmapFontLoader::kPageSize - 24, 9, -1, 0, 4, 4, bfb::Bytes(16, 0x80));
        bfb::Entry small, large;
        small.size = 12;
        small.index = {{0x41, 0}, {0x3042, KGLBitmapFontLoader::kPageSize - 24}};
        large.size = 30;
        // Read keeps the low 16 bits of a code word, so 0x100042 is asked for as 0x42. Both
        // entries point at the same two glyph records, in opposite order.
        large.index = {{0x41, KGLBitmapFontLoader::kPageSize - 24}, {0x100042, 0}};
        seeds.push_back(Fuzz::MakeSeed("two entries across a page", bfb::Font({small, large}, glyphs)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KSystem::KMemoryReferenceFile *pFile = new KSystem::KMemoryReferenceFile;
        // The file refers to the input's bytes, which must therefore outlive the loader; the cast
        // only fits the parameter type.
        pFile->AttachMemory(const_cast<uint8_t *>(input.data()), static_cast<uint32_t>(input.size()));
        KGLBitmapFontLoader loader;
        loader.SetCacheSize(0);
        bool bTaken = false;
        const int nResult = loader.Open(pFile, bTaken);
        // Ownership follows bTaken and not the result: a file the loader did not take is deleted
        // here, and a taken one must not be, even if Open failed.
        if (!bTaken)
            delete pFile;
        check.Expect(nResult == 0 || !check.Intact(), "seed refused");
        check.Expect(bTaken || loader.GetEntryCount() == 0, "entries from a refused file");
        if (nResult != 0)
            return;
        for (uint32_t e = 0; e < loader.GetEntryCount(); ++e) {
            const KGLBitmapFontLoader::FontEntry *pEntry = loader.GetEntry(e);
            check.Expect(pEntry != nullptr, "an entry missing in its range");
            if (pEntry == nullptr)
                continue;
            check.Expect(pEntry->codeTable.size() <= KGLBitmapFontLoader::kMaxCodeSlots, "code table too long");
            const int32_t size = static_cast<int32_t>(pEntry->nominalSize);
            for (const auto &record : pEntry->index) {
                const wchar_t code = static_cast<wchar_t>(record.codeWord & 0xFFFF);
                KGLGlyphMetrics m = {};
                // With no buffer and size 0 the call is asked for the metrics alone.
                const int nGlyph = loader.GetGlyph(pEntry, nullptr, 0, &m, code);
                check.Expect(nGlyph == 0 || !check.Intact(), "a seed glyph does not read");
                if (nGlyph == 0)
                    Image(loader, pEntry, m, code, check);
                // A nominal size of 30 gives 30, 60, 16 and 7; for 12 the last two are both 7.
                // These sizes are tried even when the direct read above failed.
                for (int32_t asked : {size, size * 2, size / 2 + 1, 7}) {
                    const KovaraGL::KGLFontStyle style = {0, asked, L"fuzz"};
                    // The font object is released at the end of each turn, so none is left when
                    // the loader closes.
                    std::unique_ptr<KGLFontObject> pFont(loader.CreateFontObject(style));
                    if (pFont == nullptr)
                        continue;
                    KGLGlyphMetrics scaled = {};
                    if (pFont->DrawGlyph(nullptr, 0, &scaled, code) != 0)
                        continue;
                    const uint64_t nBytes = Bytes(scaled);
                    // Negative sides are skipped here too, since Bytes answers one more than the
                    // cap for them.
                    if (nBytes > kImageCap)
                        continue;
                    std::vector<uint8_t> image(static_cast<size_t>(nBytes) + 1, 0xEE);
                    // The result is not checked: a refusal is allowed at this point, a write
                    // beyond nBytes is not.
                    pFont->DrawGlyph(image.data(), static_cast<uint32_t>(nBytes), &scaled, code);
                    check.Expect(image[nBytes] == 0xEE, "a glyph written past its image");
                }
            }
        }
        loader.Close();
        check.Expect(loader.GetEntryCount() == 0 && loader.GetPageCount() == 0, "close kept entries or pages");
    }

private:
    // Counts one byte per pixel, as scaled glyphs are drawn: 4 by 4 gives 16. The factors are
    // widened before multiplying, so large sides cannot overflow 32 bits.
    static uint64_t Bytes(const KGLGlyphMetrics &m)
    {
        if (m.imageWidth < 0 || m.imageHeight < 0)
            return kImageCap + 1;
        return static_cast<uint64_t>(m.imageWidth) * static_cast<uint64_t>(m.imageHeight);
    }
    static void Image(KGLBitmapFontLoader &loader, const KGLBitmapFontLoader::FontEntry *pEntry,
                      const KGLGlyphMetrics &m, wchar_t code, Fuzz::Check &check)
    {
        check.Expect(m.imageWidth >= 0 && m.imageHeight >= 0 &&
                         static_cast<uint32_t>(m.imageWidth) <= KGLBitmapFontLoader::kMaxGlyphSide &&
                         static_cast<uint32_t>(m.imageHeight) <= KGLBitmapFontLoader::kMaxGlyphSide,
                     "a glyph beyond the size cap");
        // The unscaled image follows the entry's own depth: 4 by 4 at 8 bits per pixel is 128
        // bits, or 16 bytes.
        const uint64_t nBytes =
            static_cast<uint64_t>(pEntry->bitsPerPixel) * static_cast<uint32_t>(m.imageWidth) *
            static_cast<uint32_t>(m.imageHeight) / 8;
        if (nBytes > kImageCap)
            return;
        std::vector<uint8_t> image(static_cast<size_t>(nBytes) + 1, 0xEE);
        KGLGlyphMetrics again = {};
        // This must succeed for damaged files as well: once the metrics have been read, the image
        // has to follow.
        check.Expect(loader.GetGlyph(pEntry, image.data(), static_cast<uint32_t>(nBytes), &again, code) == 0,
                     "a glyph whose metrics read has no image");
        check.Expect(image[nBytes] == 0xEE, "a glyph written past its image");
    }
};

Fuzz::Registration<BitmapFontReader> s_bitmapFont;

} // namespace
