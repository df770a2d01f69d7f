// The glyph cache of a font object.
#include "win32/kovaragl/kgl_glyph_cache.h"

#include <cstring>
#include <new>

namespace KovaraGL {

namespace {

// The bytes of the coverage image the metrics describe.
uint64_t ImageBytes(const KGLGlyphMetrics &metrics)
{
    // Zero or negative sizes count as no image, which also keeps a negative value from turning
    // huge in the unsigned casts below.
    if (metrics.imageWidth <= 0 || metrics.imageHeight <= 0)
        return 0;
    return (uint64_t)(uint32_t)metrics.imageWidth * (uint32_t)metrics.imageHeight;
}

} // namespace

int KGLGlyphCache::DrawGlyph(const Fetch &fetch, uint8_t *pImage, uint32_t nBytes, KGLGlyphMetrics *pMetrics,
                             uint32_t key)
{
    KSystem::KCriticalSectionLock lock(&m_section);
    const auto found = m_entries.find(key);
    // A metrics-only entry cannot answer an image call. Such a call falls through to the fetch,
    // and the same entry then gains its coverage.
    if (found != m_entries.end() && (pImage == nullptr || found->second.bImage))
    {
        const Entry &entry = found->second;
        if (pImage == nullptr || entry.coverage.size() <= nBytes)
        {
            *pMetrics = entry.metrics;
            if (pImage != nullptr && !entry.coverage.empty())
                std::memcpy(pImage, entry.coverage.data(), entry.coverage.size());
            return 0;
        }
    }
    const int result = fetch(pImage, nBytes, pMetrics);
    if (result != 0)
        return result;
    const uint64_t nImage = ImageBytes(*pMetrics);
    // Out of memory the answer stands, uncached.
    Entry *pEntry;
    try
    {
        pEntry = &Store(key);
    }
    catch (const std::bad_alloc &)
    {
        return 0;
    }
    pEntry->metrics = *pMetrics;
    // The caller's buffer is copied only when the whole image fits in it, so the copy never reads
    // past nBytes.
    if (pImage != nullptr && nImage <= nBytes)
    {
        try
        {
            pEntry->coverage.assign(pImage, pImage + nImage);
            // Set only after the copy succeeded. If the copy runs out of memory, a new entry keeps
            // its metrics alone and the next image call fetches again.
            pEntry->bImage = true;
        }
        catch (const std::bad_alloc &)
        {}
    }
    return 0;
}

KGLGlyphCache::Entry &KGLGlyphCache::Store(uint32_t key)
{
    const auto found = m_entries.find(key);
    if (found != m_entries.end())
        return found->second;
    if (m_entries.size() >= kMaxGlyphs)
    {
        // The front of the queue is the key stored first, not the one used least recently, since
        // hits do not reorder it.
        m_entries.erase(m_order.front());
        m_order.pop_front();
    }
    m_order.push_back(key);
    try
    {
        Entry &entry = m_entries[key];
        entry.bImage = false;
        return entry;
    }
    catch (const std::bad_alloc &)
    {
        // Takes back the key just queued, so the queue and the map keep holding the same keys. A
        // leftover key would later be evicted without freeing an entry.
        m_order.pop_back();
        throw;
    }
}

void KGLGlyphCache::Clear()
{
    KSystem::KCriticalSectionLock lock(&m_section);
    m_entries.clear();
    m_order.clear();
}

uint32_t KGLGlyphCache::GetCount() const
{
    KSystem::KCriticalSectionLock lock(&m_section);
    return (uint32_t)m_entries.size();
}

} // namespace KovaraGL
