// The GDI font's glyph cache: cached answers equal fresh ones (on synthetic
// outlines and on the prefix's fonts), a new style empties it, it holds at
// most its bound, and threads may share the font.
#include "win32/kovaragl/kgl_glyph_cache.h"

#include "common/kovaragl/kgl_font.h"
#include "tests/support/kovaragl/font_test_support.h"
#include "win32/kovara/ksys_startup.h"
#include "win32/kovaragl/kgl_windows_font.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace KovaraGL;

namespace {

// A GDI font whose queries answer synthetic glyphs that depend on the
// character and on the raster of the selected size; every query is counted
// in *pCalls.  The blank has no image.
class CountedFont : public KGLWindowsFont
{
public:
    explicit CountedFont(std::atomic<int> *pCalls) : m_pCalls(pCalls) {}

protected:
    // The width mixes in the raster's ascent, so a glyph kept from another size can give a
    // different advance for the same character.
    bool QueryCharWidth(uint32_t code, bool, int32_t *pWidth) override
    {
        ++*m_pCalls;
        *pWidth = (int32_t)(code % 7) + GetRasterAscent();
        return true;
    }
    // Works in two steps like GDI's own outline query: with a null buffer it fills the box and
    // returns the byte count, and with a buffer it also writes the pixels. Both steps add to the
    // count.
    uint32_t QueryOutline(uint32_t code, bool, uint32_t format, OutlineBox *pBox, uint32_t nBytes,
                          void *pBuffer) override
    {
        ++*m_pCalls;
        if (format != outlineGray8)
            return kOutlineError;
        // 'D' is 68, so it is 68 % 5 + 1 = 4 pixels wide and its two lines take 8 bytes. A space
        // has zero width and needs 0 bytes.
        const uint32_t width = code == L' ' ? 0 : code % 5 + 1;
        // Lines are padded to a multiple of 4 bytes: a width of 5 gives a pitch of 8.
        const uint32_t pitch = (width + 3) & ~3u;
        const uint32_t n = width != 0 ? 2 * pitch : 0;
        *pBox = {width, width != 0 ? 2u : 0u, 1, GetRasterAscent() - 2};
        if (pBuffer != nullptr)
        {
            if (nBytes < n)
                return kOutlineError;
            // The remainder keeps each value within 0 to 64, the 65 grey levels of a GDI 8-bit
            // outline.
            for (uint32_t i = 0; i < n; ++i)
                static_cast<uint8_t *>(pBuffer)[i] = (uint8_t)((code + i + (uint32_t)GetRasterAscent()) % 65);
        }
        return n;
    }

private:
    // Not owned, so the counter must outlive the font. It is atomic because several threads may
    // query through one font.
    std::atomic<int> *m_pCalls;
};

// One character as a text caller asks it: metrics, then the image.
struct Answer
{
    int result;
    KGLGlyphMetrics metrics;
    std::vector<uint8_t> image;
};

Answer Ask(KGLFontObject &font, wchar_t code)
{
    Answer a = {};
    a.result = font.DrawGlyph(nullptr, 0, &a.metrics, code);
    a.image.assign((size_t)(a.metrics.imageWidth * a.metrics.imageHeight), 0);
    // The image is asked for only if the metrics call succeeded, since the buffer's size comes
    // from those metrics.
    if (a.result == 0)
        a.result = font.DrawGlyph(a.image.data(), (uint32_t)a.image.size(), &a.metrics, code);
    return a;
}

void ExpectSame(const Answer &expected, const Answer &actual, wchar_t code)
{
    EXPECT_EQ(expected.result, actual.result) << (int)code;
    EXPECT_EQ(0, std::memcmp(&expected.metrics, &actual.metrics, sizeof(KGLGlyphMetrics))) << (int)code;
    EXPECT_EQ(expected.image, actual.image) << (int)code;
}

class GlyphCache : public font_test::FontTablesTest
{
protected:
    void SetUp() override
    {
        font_test::FontTablesTest::SetUp();
        // The platform value is global to the process, so it is saved here and TearDown puts it
        // back for later tests.
        m_savedKind = KSystem::g_infoPlatform.m_dwPlatform;
        KSystem::g_infoPlatform.m_dwPlatform = 0x1000002;
        KGLFont::InitializeFontRemap();
        ASSERT_EQ(0, m_font.CreateFont(Style(16)));
    }
    void TearDown() override
    {
        KSystem::g_infoPlatform.m_dwPlatform = m_savedKind;
        font_test::FontTablesTest::TearDown();
    }
    static KGLFontStyle Style(int32_t size) { return KGLFontStyle{0, size, L"Default"}; }
    // The answer of a font made afresh in the style.
    static Answer Fresh(int32_t size, wchar_t code)
    {
        // A counter of its own keeps these queries out of m_calls, which the tests compare before
        // and after.
        std::atomic<int> calls{0};
        CountedFont font(&calls);
        font.CreateFont(Style(size));
        return Ask(font, code);
    }

    uint32_t m_savedKind = 0;
    // Declared before m_font, which takes its address, so it is constructed first and destroyed
    // last.
    std::atomic<int> m_calls{0};
    CountedFont m_font{&m_calls};
};

TEST_F(GlyphCache, CachedGlyphEqualsAFreshOne)
{
    // Only L' ' is blank here; the wide space 0x3000 gets a 4-pixel image from the synthetic font.
    const wchar_t codes[] = {L'D', L'あ', L' ', L'\x3000'};
    for (wchar_t code : codes)
        ExpectSame(Fresh(16, code), Ask(m_font, code), code);
    const int nCalls = m_calls;
    for (wchar_t code : codes)
        ExpectSame(Fresh(16, code), Ask(m_font, code), code);
    EXPECT_EQ(nCalls, m_calls.load()) << "the second layout asks GDI again";
    // The blank takes an entry too, though it has no image.
    EXPECT_EQ(4u, m_font.GetCachedGlyphCount());

    // A buffer too small for a cached image is answered as the source does.
    KGLGlyphMetrics metrics;
    uint8_t small[2] = {0xEE, 0xEE};
    EXPECT_EQ(1, m_font.DrawGlyph(small, sizeof(small), &metrics, L'D'));
    // The marker byte shows that the refused call did not write to the start of the buffer.
    EXPECT_EQ(0xEE, small[0]);
}

TEST_F(GlyphCache, NewStyleEmptiesTheCache)
{
    Ask(m_font, L'A');
    Ask(m_font, L'B');
    EXPECT_EQ(2u, m_font.GetCachedGlyphCount());
    ASSERT_EQ(0, m_font.CreateFont(Style(24)));
    EXPECT_EQ(0u, m_font.GetCachedGlyphCount());
    ExpectSame(Fresh(24, L'A'), Ask(m_font, L'A'), L'A');
}

TEST_F(GlyphCache, HoldsAtMostItsBoundOldestFirst)
{
    const wchar_t first = 0x100;
    // The codes are all distinct, so 100 glyphs more than the bound must push out the first 100.
    const uint32_t n = KGLGlyphCache::kMaxGlyphs + 100;
    for (uint32_t i = 0; i < n; ++i)
        Ask(m_font, (wchar_t)(first + i));
    EXPECT_EQ(KGLGlyphCache::kMaxGlyphs, m_font.GetCachedGlyphCount());
    int nCalls = m_calls;
    const wchar_t last = (wchar_t)(first + n - 1);
    // The newest glyph is asked before the oldest, because asking for an evicted one queries again
    // and would raise the count.
    ExpectSame(Fresh(16, last), Ask(m_font, last), last);
    EXPECT_EQ(nCalls, m_calls.load()) << "the newest glyph went";
    ExpectSame(Fresh(16, first), Ask(m_font, first), first);
    EXPECT_LT(nCalls, m_calls.load()) << "the oldest glyph stayed";
    EXPECT_EQ(KGLGlyphCache::kMaxGlyphs, m_font.GetCachedGlyphCount());
}

TEST_F(GlyphCache, ThreadsShareOneFont)
{
    // Filled before the threads start and only read by them, so it needs no lock.
    std::vector<Answer> expected;
    for (wchar_t code = 0x3041; code < 0x3041 + 64; ++code)
        expected.push_back(Fresh(16, code));
    std::atomic<int> nWrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round)
                for (size_t i = 0; i < expected.size(); ++i)
                {
                    // Each thread starts 16 glyphs further on and wraps round, so they fill
                    // different parts of the cache at once: thread 3 at i = 20 takes (20 + 48) %
                    // 64 = 4.
                    const size_t k = (i + (size_t)t * 16) % expected.size();
                    const Answer a = Ask(m_font, (wchar_t)(0x3041 + k));
                    if (a.result != expected[k].result || a.image != expected[k].image ||
                        std::memcmp(&a.metrics, &expected[k].metrics, sizeof(KGLGlyphMetrics)) != 0)
                        ++nWrong;
                }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(0, nWrong.load());
    // Threads that miss the same glyph together must still leave a single entry for it.
    EXPECT_EQ(64u, m_font.GetCachedGlyphCount());
}

TEST_F(GlyphCache, PrefixFontGlyphsComeBackTheSame)
{
    KGLWindowsFont font;
    ASSERT_EQ(0, font.CreateFont(Style(16)));
    for (wchar_t code : {L'あ', L'A', L'漢'})
    {
        const Answer first = Ask(font, code);
        ASSERT_EQ(0, first.result);
        // Without pixels the image comparisons below would pass on two empty vectors.
        ASSERT_FALSE(first.image.empty());
        // Made anew for each character, so its answer cannot come from the cache of the font under
        // test.
        KGLWindowsFont fresh;
        ASSERT_EQ(0, fresh.CreateFont(Style(16)));
        ExpectSame(Ask(fresh, code), Ask(font, code), code);
        ExpectSame(first, Ask(font, code), code);
    }
    EXPECT_EQ(3u, font.GetCachedGlyphCount());
}

} // namespace
