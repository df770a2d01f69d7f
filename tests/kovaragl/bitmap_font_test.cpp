// Bitmap fonts: entry selection, the code table, glyph reads across pages,
// the page cache, fixed-point scaling against the model's results, the
// reference fonts' fall-back once their loader is gone, and damaged files.
#include "common/kovaragl/kgl_bitmap_font.h"

#include "common/kovara/ksys_memory_reference_file.h"
#include "tests/support/kovaragl/bitmap_font_builder.h"
#include "tests/support/kovaragl/font_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "tests/kovaragl/data/bitmap_font_fixture.inc"

using namespace KovaraGL;
namespace bfb = bitmap_font_builder;

namespace {

// A memory file over bytes the test keeps alive.
KSystem::KFileInterface *MemoryFile(const bfb::Bytes &bytes)
{
    // AttachMemory takes a writable pointer, hence the const_cast. The file goes out as a raw
    // pointer, so whoever accepts it has to own it.
    KSystem::KMemoryReferenceFile *pFile = new KSystem::KMemoryReferenceFile;
    pFile->AttachMemory(const_cast<uint8_t *>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    return pFile;
}

// Member order matters here: members are destroyed last to first, so the loader and its file go
// before the bytes they read. A result of -1 is neither of the values 0 and 1 that the tests
// expect, so it marks an Open that never ran.
struct OpenedFont
{
    bfb::Bytes bytes;
    std::unique_ptr<KGLBitmapFontLoader> loader;
    int result = -1;
};

// The bytes are copied into the struct first and the file is laid over that copy, so a temporary
// passed in may vanish. Returning a unique_ptr keeps the struct at one heap address.
std::unique_ptr<OpenedFont> Open(const bfb::Bytes &bytes)
{
    auto font = std::make_unique<OpenedFont>();
    font->bytes = bytes;
    font->loader.reset(new KGLBitmapFontLoader);
    font->result = font->loader->Open(MemoryFile(font->bytes));
    return font;
}

std::unique_ptr<OpenedFont> OpenFixture()
{
    // Using sizeof as the end offset holds only while the fixture is an array of one-byte
    // elements.
    return Open(bfb::Bytes(kBitmapFontFixture, kBitmapFontFixture + sizeof kBitmapFontFixture));
}

KGLFontStyle Style(int32_t size, const wchar_t *face = L"Pixel")
{
    return KGLFontStyle{0, size, face};
}

// 64-bit FNV-1a: each byte is xored in before the multiplication. With n = 0 the starting constant
// comes back, which is the digest of a glyph that has no image.
uint64_t Fnv1a(const uint8_t *p, size_t n)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

// Only the size is set and the other fields keep the builder's defaults. The ascent of 20 expected
// further down, and of 40 at double size, comes from those defaults.
bfb::Entry EntryOfSize(uint32_t size)
{
    bfb::Entry entry;
    entry.size = size;
    return entry;
}

// One entry with a glyph for 'A' at offset 0 of the given image.
bfb::Bytes OneGlyphFont(uint32_t size, uint32_t bpp, int32_t x, uint32_t w, uint32_t h, const bfb::Bytes &image)
{
    bfb::Entry entry = EntryOfSize(size);
    entry.bitsPerPixel = bpp;
    entry.index.push_back({0x41, 0});
    bfb::Bytes glyphs;
    // After the offset come advance 7, left x and top 2. The doubled-size test relies on these two
    // constants, expecting 14 and 4.
    bfb::Glyph(glyphs, 0, 7, x, 2, w, h, image);
    return bfb::Font({entry}, glyphs);
}

} // namespace

TEST(BitmapFont, FindEntryPicksTheNearestRatioAndTheFirstOfEquals)
{
    const struct
    {
        // The cases fit a distance of |requested / size - 1|. For 20, size 16 is 0.25 off and size
        // 25 only 0.2, so index 1 wins; for 15, sizes 10 and 30 are both 0.5 off, so the earlier
        // one wins. An entry of size 0 is passed over, and a request of 0 finds nothing.
        std::vector<uint32_t> sizes;
        int32_t requested;
        int expected; // index, -1 for none
    } cases[] = {
        {{16, 24}, 20, 1}, {{16, 25}, 20, 1}, {{10, 30}, 15, 0}, {{0, 16}, 16, 1},
        {{0}, 12, -1},     {{}, 12, -1},      {{16, 24}, 0, -1}, {{24, 16}, 24, 0},
    };
    for (const auto &c : cases) {
        std::vector<bfb::Entry> entries;
        for (uint32_t size : c.sizes)
            entries.push_back(EntryOfSize(size));
        // The four zero bytes give the font a glyph chunk, without which Open returns 1. An empty
        // entry list is still a valid font.
        auto font = Open(bfb::Font(entries, bfb::Bytes(4, 0)));
        ASSERT_EQ(font->result, 0);
        const auto *pFound = font->loader->FindEntry(Style(c.requested));
        // Pointers are compared, not contents: FindEntry has to hand out the loader's own entry,
        // the same one that GetEntry returns.
        EXPECT_EQ(pFound, c.expected < 0 ? nullptr : font->loader->GetEntry(c.expected))
            << c.requested << " among " << c.sizes.size();
        EXPECT_EQ(font->loader->CreateFont(Style(c.requested)), c.expected < 0 ? 1 : 0);
    }
}

TEST(BitmapFont, TheCodeTableFollowsTheIndexRecords)
{
    bfb::Bytes glyphs;
    // Glyph records sit 32 bytes apart, which leaves room for the 20-byte header and one pixel.
    // Each pixel value differs, so it tells which record was read.
    bfb::Glyph(glyphs, 0, 3, 0, 0, 1, 1, {10});
    bfb::Glyph(glyphs, 32, 4, 0, 0, 1, 1, {20});
    bfb::Glyph(glyphs, 64, 5, 0, 0, 1, 1, {30});
    bfb::Entry plain = EntryOfSize(24);
    // Code 0x41 is listed twice, at offsets 0 and 64. The highest code sets the table length:
    // 0x3042 gives 0x3043 slots.
    plain.index = {{0x41, 0}, {0x3042, 32}, {0x41, 64}};
    bfb::Entry wide = EntryOfSize(12);
    // The low 20 bits of 0x100041 are 0x41, so that is the slot the glyph lands in, although the
    // table itself comes to the full 0x100000 slots.
    wide.index = {{0x100041, 32}};
    auto font = Open(bfb::Font({plain, wide}, glyphs));
    ASSERT_EQ(font->result, 0);
    const auto *pPlain = font->loader->GetEntry(0);
    const auto *pWide = font->loader->GetEntry(1);
    ASSERT_NE(pWide, nullptr);
    EXPECT_EQ(pPlain->codeTable.size(), 0x3043u);
    EXPECT_EQ(pWide->codeTable.size(), 0x100000u);

    KGLGlyphMetrics m = {};
    uint8_t pixel = 0;
    // The later record of a code wins.
    EXPECT_EQ(font->loader->GetGlyph(pPlain, &pixel, 1, &m, 0x41), 0);
    EXPECT_EQ(pixel, 30);
    EXPECT_EQ(m.advance, 5);
    EXPECT_EQ(font->loader->GetGlyph(pPlain, &pixel, 1, &m, 0x3042), 0);
    EXPECT_EQ(pixel, 20);
    // 99 is no glyph's advance, so it shows whether a failed look-up writes to the metrics.
    m.advance = 99;
    // 0x3043 is one past the end of the table, while 0x42 on the next line lies inside it but has
    // no record. Both must fail in the same way.
    EXPECT_EQ(font->loader->GetGlyph(pPlain, &pixel, 1, &m, 0x3043), 1);
    EXPECT_EQ(font->loader->GetGlyph(pPlain, &pixel, 1, &m, 0x42), 1);
    EXPECT_EQ(m.advance, 99) << "a failed look-up leaves the metrics";
    // Bits 20 and up are not part of the code.
    EXPECT_EQ(font->loader->GetGlyph(pWide, &pixel, 1, &m, 0x41), 0);
    EXPECT_EQ(pixel, 20);
    // Only the low 16 bits of the asked code count.
    EXPECT_EQ(font->loader->GetGlyph(pPlain, &pixel, 1, &m, static_cast<wchar_t>(0x3042)), 0);
}

TEST(BitmapFont, GlyphHeadersStayInOnePageAndImagesMayCrossPages)
{
    const uint32_t page = KGLBitmapFontLoader::kPageSize;
    bfb::Bytes image(40);
    // The values run 1, 6, 11 up to 196 without repeating, so a byte that is shifted, dropped or
    // read from the wrong page shows in the comparison.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 5 + 1);
    bfb::Bytes glyphs;
    // The 20-byte header fills the last bytes of the first page, so the 8 x 5 image starts with
    // the first byte of the next one and needs a second page read.
    bfb::Glyph(glyphs, page - 20, 9, 1, 2, 8, 5, image); // header ends at the boundary
    // Ten bytes of this header lie on each side of the boundary. The look-up of 0x42 below must
    // therefore return 1, even though all the bytes are in the chunk.
    bfb::Glyph(glyphs, 2 * page - 10, 9, 1, 2, 1, 1, {7}); // header crosses it
    bfb::Entry entry = EntryOfSize(24);
    entry.index = {{0x41, page - 20}, {0x42, 2 * page - 10}};
    auto font = Open(bfb::Font({entry}, glyphs));
    ASSERT_EQ(font->result, 0);
    font->loader->SetCacheSize(0);
    const auto *pEntry = font->loader->GetEntry(0);
    KGLGlyphMetrics m = {};
    uint8_t out[40] = {};
    ASSERT_EQ(font->loader->GetGlyph(pEntry, out, sizeof out, &m, 0x41), 0);
    EXPECT_EQ(std::memcmp(out, image.data(), sizeof out), 0);
    EXPECT_EQ(m.advance, 9);
    EXPECT_EQ(m.imageLeft, 1);
    EXPECT_EQ(m.imageTop, 2);
    EXPECT_EQ(m.imageWidth, 8);
    EXPECT_EQ(m.imageHeight, 5);
    EXPECT_EQ(m.ascent, 20) << "the entry's own metrics";
    EXPECT_EQ(font->loader->GetGlyph(pEntry, out, sizeof out, &m, 0x42), 1);
    // A short destination takes what fits and succeeds.
    uint8_t three[3] = {};
    EXPECT_EQ(font->loader->GetGlyph(pEntry, three, 3, &m, 0x41), 0);
    EXPECT_EQ(three[2], image[2]);
}

TEST(BitmapFont, ThePageCacheReusesTheLeastRecentlyUsedUnlockedPage)
{
    const uint32_t page = KGLBitmapFontLoader::kPageSize;
    bfb::Bytes glyphs(4 * page, 0);
    // The first byte of each page is its number plus one, so data[0] tells which page a cache slot
    // holds.
    for (uint32_t p = 0; p < 4; ++p)
        glyphs[p * page] = static_cast<uint8_t>(p + 1);
    bfb::Entry entry = EntryOfSize(24);
    auto font = Open(bfb::Font({entry}, glyphs));
    ASSERT_EQ(font->result, 0);
    KGLBitmapFontLoader &loader = *font->loader;
    EXPECT_EQ(loader.GetCacheSize(), 64 * page);
    // The limit is kept as a whole number of pages: 100 * 1024 bytes are reported back as two.
    loader.SetCacheSize(100 * 1024);
    EXPECT_EQ(loader.GetCacheSize(), 2 * page);

    // LockPage takes a byte offset into the glyph data, not a page number.
    auto *p0 = loader.LockPage(0);
    auto *p1 = loader.LockPage(page);
    ASSERT_NE(p0, nullptr);
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(p0->data[0], 1);
    EXPECT_EQ(p1->data[0], 2);
    // Both locked: a third page is allocated beyond the limit.
    auto *p2 = loader.LockPage(2 * page);
    EXPECT_NE(p2, p0);
    EXPECT_NE(p2, p1);
    EXPECT_EQ(loader.GetPageCount(), 3u);
    EXPECT_EQ(p2->data[0], 3);
    loader.UnlockPage(p0);
    loader.UnlockPage(p1);
    loader.UnlockPage(p2);
    // Page 1 is used again; page 0 is now the least recently used.
    loader.UnlockPage(loader.LockPage(page));
    // Page 2 was locked and released after page 0, and page 1 has just been used, so page 0 is the
    // one to give up.
    auto *p3 = loader.LockPage(3 * page);
    // The same page object is refilled, so from here on p0 points at the data of page 3. The count
    // stays at three: the page allocated beyond the limit of two is kept after its release.
    EXPECT_EQ(p3, p0);
    EXPECT_EQ(p3->data[0], 4);
    EXPECT_EQ(loader.GetPageCount(), 3u);
    loader.UnlockPage(p3);
    // Unlocking null does nothing, so a caller may pass on the result of a failed lock.
    loader.UnlockPage(nullptr);
    loader.UnlockPage(p3); // not below zero
    EXPECT_EQ(p3->lockCount, 0u);
}

TEST(BitmapFont, FixtureGlyphsScaleToTheModelsBytesAtEverySize)
{
    auto font = OpenFixture();
    ASSERT_EQ(font->result, 0);
    ASSERT_EQ(font->loader->GetEntryCount(), 1u);
    int checked = 0;
    for (const BitmapFontScaled &expected : kBitmapFontScaled) {
        std::unique_ptr<KGLFontObject> pFont(font->loader->CreateFontObject(Style(expected.size)));
        ASSERT_NE(pFont, nullptr);
        KGLGlyphMetrics m = {};
        // With no destination the call still succeeds and fills in the metrics, which give the
        // buffer size for the second call.
        ASSERT_EQ(pFont->DrawGlyph(nullptr, 0, &m, static_cast<wchar_t>(expected.code)), 0)
            << std::hex << expected.code << std::dec << " at " << expected.size;
        // The metrics are read as ten consecutive 32-bit words starting at sourceInfo, in the
        // order the fixture stores them. Reordering, inserting or widening a field of
        // KGLGlyphMetrics breaks this comparison.
        const int32_t *pWords = &m.sourceInfo;
        for (int k = 0; k < 10; ++k)
            EXPECT_EQ(pWords[k], expected.metrics[k])
                << std::hex << expected.code << std::dec << " at " << expected.size << ", word " << k;
        std::vector<uint8_t> image(static_cast<size_t>(m.imageWidth) * m.imageHeight);
        ASSERT_EQ(pFont->DrawGlyph(image.data(), static_cast<uint32_t>(image.size()), &m,
                                   static_cast<wchar_t>(expected.code)),
                  0);
        EXPECT_EQ(Fnv1a(image.data(), image.size()), expected.digest)
            << std::hex << expected.code << std::dec << " at " << expected.size;
        if (!image.empty()) {
            // One byte too few for the scaled image refuses it.
            EXPECT_EQ(pFont->DrawGlyph(image.data(), static_cast<uint32_t>(image.size() - 1), &m,
                                       static_cast<wchar_t>(expected.code)),
                      expected.size == 24 ? 0 : 1);
        }
        ++checked;
    }
    // Each code must appear at 41 sizes. Without this count a shortened fixture table would pass
    // with little or nothing checked.
    EXPECT_EQ(checked, 41 * static_cast<int>(sizeof kBitmapFontCodes / sizeof kBitmapFontCodes[0]));
}

TEST(BitmapFont, ExactAndDoubledSizes)
{
    const bfb::Bytes image = {0, 100, 200, 50, 150, 250};
    auto font = Open(OneGlyphFont(10, 8, 1, 3, 2, image));
    ASSERT_EQ(font->result, 0);
    std::unique_ptr<KGLFontObject> pSame(font->loader->CreateFontObject(Style(10)));
    KGLGlyphMetrics m = {};
    uint8_t out[64] = {};
    ASSERT_EQ(pSame->DrawGlyph(out, sizeof out, &m, L'A'), 0);
    EXPECT_EQ(std::memcmp(out, image.data(), image.size()), 0) << "no resampling at the entry's size";

    std::unique_ptr<KGLFontObject> pDouble(font->loader->CreateFontObject(Style(20)));
    ASSERT_EQ(pDouble->DrawGlyph(out, sizeof out, &m, L'A'), 0);
    // The scale is 20 / 10 = 2, so left 1 becomes 2, width 3 becomes 6, top 2 becomes 4, height 2
    // becomes 4 and advance 7 becomes 14.
    EXPECT_EQ(m.imageLeft, 2);
    EXPECT_EQ(m.imageWidth, 6);
    EXPECT_EQ(m.imageTop, 4);
    EXPECT_EQ(m.imageHeight, 4);
    EXPECT_EQ(m.advance, 14);
    EXPECT_EQ(m.ascent, 40);
    // Step 0.5 from the source's origin: even columns land on source
    // samples, odd ones half-way.
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 50);
    EXPECT_EQ(out[2], 100);
    EXPECT_EQ(out[3], 150);
    EXPECT_EQ(out[4], 200);
    // Column 5 samples position 2.5, half-way between the last source pixel, 200, and the zero
    // beyond it.
    EXPECT_EQ(out[5], 100) << "zero outside the source";
}

TEST(BitmapFont, DepthsOtherThanEightDrawOnlyAtTheirOwnSize)
{
    for (uint32_t bpp : {1u, 4u, 32u}) {
        // The bit count is rounded up to whole bytes. A 16 x 4 image takes 8 bytes at depth 1, 32
        // at depth 4 and 256 at depth 32.
        const bfb::Bytes image((bpp * 16 * 4 + 7) / 8, 0xA5);
        auto font = Open(OneGlyphFont(16, bpp, 0, 16, 4, image));
        ASSERT_EQ(font->result, 0) << bpp;
        std::unique_ptr<KGLFontObject> pExact(font->loader->CreateFontObject(Style(16)));
        // Eight spare zero bytes follow the image, so a copy that runs too far overwrites one of
        // them.
        std::vector<uint8_t> out(image.size() + 8, 0);
        KGLGlyphMetrics m = {};
        EXPECT_EQ(pExact->DrawGlyph(out.data(), static_cast<uint32_t>(out.size()), &m, L'A'), 0) << bpp;
        EXPECT_EQ(out[image.size() - 1], 0xA5) << bpp;
        EXPECT_EQ(out[image.size()], 0) << bpp << ": nothing past the image";
        std::unique_ptr<KGLFontObject> pScaled(font->loader->CreateFontObject(Style(20)));
        // The font object is still created for size 20; the refusal comes only when a glyph has to
        // be resampled.
        EXPECT_EQ(pScaled->DrawGlyph(out.data(), static_cast<uint32_t>(out.size()), &m, L'A'), 1) << bpp;
    }
}

TEST(BitmapFont, OpenKeepsWhatItReadAndOwnsOnlyWhatTheChunkFileTook)
{
    // Truncated index table: the entries before it stay.
    bfb::Entry good = EntryOfSize(12);
    bfb::Entry cut = EntryOfSize(24);
    cut.index = {{0x41, 0}};
    // The entry announces two index records but carries one, so reading the second runs out of
    // data. The entry itself is still counted, which makes two entries below.
    cut.declaredCount = 2;
    auto truncated = Open(bfb::Font({good, cut}, bfb::Bytes(4, 0)));
    EXPECT_EQ(truncated->result, 1);
    EXPECT_EQ(truncated->loader->GetEntryCount(), 2u);
    // An entry header cut short.
    bfb::Bytes shortHeader = bfb::FileHeader();
    bfb::Chunk(shortHeader, "fontentr", bfb::Bytes(30, 0));
    EXPECT_EQ(Open(shortHeader)->result, 1);
    // No glyph chunk.
    auto noGlyphs = Open(bfb::Font({good}, {}, false));
    EXPECT_EQ(noGlyphs->result, 1);
    // Chunks after the glyph chunk are never read, and other ids are passed.
    bfb::Bytes trailing = bfb::FileHeader();
    bfb::Chunk(trailing, "note", bfb::Bytes(5, 1));
    bfb::Chunk(trailing, "fontentr", bfb::EntryBody(good));
    bfb::Chunk(trailing, "fontgrph", bfb::Bytes(8, 0));
    // This entry would make Open return 1 if it were read, so a result of 0 with one entry shows
    // that reading stopped at the glyph chunk.
    bfb::Chunk(trailing, "fontentr", bfb::EntryBody(cut));
    auto withTrailing = Open(trailing);
    EXPECT_EQ(withTrailing->result, 0);
    EXPECT_EQ(withTrailing->loader->GetEntryCount(), 1u);

    // A file the chunk file refuses stays the caller's.
    bfb::Bytes notAFont(100, 'x');
    // This file lives on the stack, so a loader that kept and deleted it after refusing it would
    // corrupt the test.
    KSystem::KMemoryReferenceFile refused;
    refused.AttachMemory(notAFont.data(), static_cast<uint32_t>(notAFont.size()));
    KGLBitmapFontLoader loader;
    // It starts as true so that the false expected below can only come from Open itself.
    bool bTaken = true;
    EXPECT_EQ(loader.Open(&refused, bTaken), 1);
    EXPECT_FALSE(bTaken);
    EXPECT_EQ(loader.OpenFile(L"Z:\\no\\such\\folder\\font.bin"), 1);
}

TEST(BitmapFont, DamagedSizesAreRefusedWithoutLargeAllocations)
{
    // A count whose table could never fit the chunk.
    bfb::Entry huge = EntryOfSize(24);
    // The count asks for 536,870,912 records while the chunk holds none. It has to be checked
    // against the chunk's size before a table is allocated.
    huge.declaredCount = 0x20000000;
    EXPECT_EQ(Open(bfb::Font({huge}, bfb::Bytes(4, 0)))->result, 1);

    const uint32_t page = KGLBitmapFontLoader::kPageSize;
    bfb::Bytes glyphs;
    // 65535 x 65535 is 4,294,836,225 pixels, just under 2^32, with no image bytes behind them.
    // Room must not be reserved on the word of the header.
    bfb::Glyph(glyphs, 0, 1, 0, 0, 65535, 65535, {});
    bfb::Glyph(glyphs, 64, 1, 0, 0, 2, 2, {1, 2, 3}); // runs past the chunk's end
    bfb::Entry entry = EntryOfSize(24);
    // The offset for 0x43 lies three pages in, far past the end of this small chunk, so not even
    // its header can be read.
    entry.index = {{0x41, 0}, {0x42, 64}, {0x43, 3 * page}};
    auto font = Open(bfb::Font({entry}, glyphs));
    ASSERT_EQ(font->result, 0);
    std::unique_ptr<KGLFontObject> pExact(font->loader->CreateFontObject(Style(24)));
    // Size 24 takes the direct copy and size 13 the resampling path; each has to refuse the
    // damaged glyphs on its own.
    std::unique_ptr<KGLFontObject> pScaled(font->loader->CreateFontObject(Style(13)));
    uint8_t out[16] = {};
    KGLGlyphMetrics m = {};
    for (wchar_t code : {L'A', L'B', L'C'}) {
        EXPECT_EQ(pExact->DrawGlyph(out, sizeof out, &m, code), 1) << static_cast<int>(code);
        EXPECT_EQ(pScaled->DrawGlyph(out, sizeof out, &m, code), 1) << static_cast<int>(code);
    }
}

// AddStockFont and ReleaseFontTables act on tables that belong to KGLFont as a class, so what one
// test registers could reach the next. Such tests use this fixture instead of a plain TEST.
class BitmapFontStock : public font_test::FontTablesTest
{};

TEST_F(BitmapFontStock, AReplacedLoaderLeavesItsReferenceFontsEmptyAndNewFontsOutline)
{
    auto font = OpenFixture();
    ASSERT_EQ(font->result, 0);
    // The stock takes over the loader and later destroys it, so the unique_ptr has to let go to
    // avoid a second delete. The variable font must stay alive, because its bytes still back the
    // loader's file.
    KGLBitmapFontLoader *pLoader = font->loader.release();
    ASSERT_GE(KGLFont::AddStockFont(L"Pixel", pLoader), 0);

    KGLFont text;
    ASSERT_EQ(text.CreateFont(Style(24)), 0);
    auto *pReference = KSystem::TypedCast<KGLBitmapFontLoader::KGLReferenceFont>(text.GetDelegate());
    ASSERT_NE(pReference, nullptr);
    EXPECT_EQ(pReference->GetLoader(), pLoader);
    KGLGlyphMetrics m = {};
    EXPECT_EQ(text.DrawGlyph(nullptr, 0, &m, L'A'), 0);

    // Another registration of the name destroys the loader at once: the
    // reference font's link does not hold it.
    int nDeaths = 0;
    ASSERT_GE(KGLFont::AddStockFont(L"Pixel", new font_test::FixedGlyphFont(&nDeaths)), 0);
    // The link reads as null once the loader is gone, so the reference font can fail cleanly
    // instead of following a dangling pointer.
    EXPECT_EQ(pReference->GetLoader(), nullptr);
    EXPECT_EQ(text.DrawGlyph(nullptr, 0, &m, L'A'), 1);
    EXPECT_EQ(pReference->CreateFont(Style(24)), 1);
    // CreateFont on the orphaned reference font fails, but CreateFontObject still delivers: it
    // falls back to a KGLFont for the requested style.
    std::unique_ptr<KGLFontObject> pNext(pReference->CreateFontObject(Style(24, L"Pixel")));
    EXPECT_NE(KSystem::TypedCast<KGLFont>(pNext.get()), nullptr);

    // With the name gone from the stock as well, a new font is an outline
    // font of the platform.
    KGLFont::ReleaseFontTables();
    KGLFont later;
    EXPECT_EQ(later.CreateFont(Style(24, L"Pixel")), 0);
    EXPECT_EQ(KSystem::TypedCast<KGLBitmapFontLoader::KGLReferenceFont>(later.GetDelegate()), nullptr);
}

TEST(BitmapFont, ThreadsDrawingThroughOneLoaderSeeTheSingleThreadedGlyphs)
{
    auto font = OpenFixture();
    ASSERT_EQ(font->result, 0);
    // The smallest cache makes the threads compete for pages, so pages are refilled while other
    // threads draw.
    font->loader->SetCacheSize(0);
    const int sizes[] = {12, 18, 24, 33, 48};
    std::map<std::pair<int, unsigned>, uint64_t> expected;
    for (int size : sizes) {
        std::unique_ptr<KGLFontObject> pFont(font->loader->CreateFontObject(Style(size)));
        for (unsigned code : kBitmapFontCodes) {
            // The buffer is cleared for each glyph because the digest covers all 4096 bytes,
            // including those after the image.
            uint8_t out[64 * 64] = {};
            KGLGlyphMetrics m = {};
            ASSERT_EQ(pFont->DrawGlyph(out, sizeof out, &m, static_cast<wchar_t>(code)), 0);
            expected[{size, code}] = Fnv1a(out, sizeof out);
        }
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it. The rest is captured by reference
        // and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // The threads start at different sizes (12, 18, 24 and 33 in round 0), and 20
                // rounds take each thread through all five sizes four times.
                const int size = sizes[(t + round) % 5];
                std::unique_ptr<KGLFontObject> pFont(font->loader->CreateFontObject(Style(size)));
                for (unsigned code : kBitmapFontCodes) {
                    uint8_t out[64 * 64] = {};
                    KGLGlyphMetrics m = {};
                    // Each size and code pair was stored by the loop above, so operator[] finds
                    // its key and inserts nothing while the threads share the map.
                    if (pFont->DrawGlyph(out, sizeof out, &m, static_cast<wchar_t>(code)) != 0 ||
                        Fnv1a(out, sizeof out) != expected[{size, code}])
                        ++mismatches;
                }
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Locked pages may push the pool past its limit, so the bound is two pages plus one for each
    // of the four threads.
    EXPECT_LE(font->loader->GetPageCount(), 2u + 4u);
}

TEST(BitmapFont, ResamplingReadsZeroOutsideTheSource)
{
    const uint8_t source[4] = {255, 255, 255, 255};
    uint8_t dest[9] = {};
    // Starting half a pixel above and left of the source: the first row
    // and column blend with the zeros outside.
    kglResampleGlyph(source, 2, 2, dest, 3, 3, -0.5f, -0.5f, 1.0f, 1.0f);
    // The corner takes a quarter of one source pixel: 255 / 4 = 63.75, cut to 63. The edge beside
    // it takes half, 127.5 cut to 127; the centre lies among four full pixels and stays at 255.
    EXPECT_EQ(dest[0], 63);
    EXPECT_EQ(dest[1], 127);
    EXPECT_EQ(dest[4], 255);
    EXPECT_EQ(dest[8], 63);
}
