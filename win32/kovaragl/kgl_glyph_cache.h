// KovaraGL::KGLGlyphCache: the glyphs one font object has answered, by a
// key of the owner's (the character, and what else selects its glyph), so
// that text laid out again is not rasterised again.  It holds the metrics of
// each key asked and, once an image call has been made for it, the coverage
// image; at most kMaxGlyphs keys, the oldest going first.  The cache knows
// nothing of the style: its owner empties it whenever the style changes.
//
// Every call holds the cache's own critical section, also across the fetch
// from the font, so one font object may be drawn from several threads.
#pragma once

#include "base/nsl_export.h"
#include "common/kovaragl/kgl_font.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>
#include <vector>

namespace KovaraGL {

class NSL_EXPORT KGLGlyphCache
{
public:
    static constexpr uint32_t kMaxGlyphs = 4096;

    KGLGlyphCache() = default;
    KGLGlyphCache(const KGLGlyphCache &) = delete;
    KGLGlyphCache &operator=(const KGLGlyphCache &) = delete;

    // The font's own DrawGlyph of one character, without the cache.
    using Fetch = std::function<int(uint8_t *pImage, uint32_t nBytes, KGLGlyphMetrics *pMetrics)>;

    // DrawGlyph answered from the cache where it holds the character, else
    // by fetch.  Only successful answers are kept; a buffer too small for
    // the image goes to fetch, which answers it as the font does.
    int DrawGlyph(const Fetch &fetch, uint8_t *pImage, uint32_t nBytes, KGLGlyphMetrics *pMetrics, uint32_t key);

    void Clear();
    uint32_t GetCount() const;

private:
    struct Entry
    {
        KGLGlyphMetrics metrics;
        bool bImage;
        std::vector<uint8_t> coverage;
    };

    // The entry of the key, made (and the oldest dropped beyond the bound)
    // when there is none.
    Entry &Store(uint32_t key);

    mutable KSystem::KCriticalSection m_section;
    std::unordered_map<uint32_t, Entry> m_entries;
    // The keys in the order they were stored.
    std::deque<uint32_t> m_order;
};

} // namespace KovaraGL
