/*
 * Fills a frequency table with its starting state and halves its counts when they have grown.
 * Initialize picks one of two forms by processor flag, and both must leave identical tables,
 * because encoder and decoder have to start from the same counts.
 */
#include "codec/kgl_qorda_symbol_statistics.h"

#include "base/nsl_processor.h"

#include <xmmintrin.h>

namespace Qorda {

namespace {

// The initial entries 0 to 255 and the sub-entries as the 64-bit words the
// SSE form stores: two entries a word, the lower-numbered one in the low
// half (its count in the low 16 bits), as the entries lie in memory.
struct InitialWords
{
    uint64_t m_entryPairs[128];
    uint64_t m_subEntryPairs[KGLQordaSymbolStatistics::subEntryCount / 2];

    constexpr InitialWords() : m_entryPairs{}, m_subEntryPairs{}
    {
        for (uint32_t k = 0; k < 128; ++k) {
            // For k = 1 the low half is 0x00020001 and the high half 0x00030001: entries 2 and 3,
            // each with count 1. This layout relies on little-endian memory.
            const uint64_t dwLow = 1u | (2u * k) << 16;
            const uint64_t dwHigh = 1u | (2u * k + 1) << 16;
            m_entryPairs[k] = dwLow | dwHigh << 32;
        }
        // {0 hits, no child}: the child -1 in each upper half.
        for (uint64_t &w : m_subEntryPairs)
            w = 0xFFFF0000FFFF0000ull;
    }
};
alignas(16) constexpr InitialWords g_initialWords{};

static_assert(sizeof(KGLQordaSymbolEntry) == 4 && sizeof(KGLQordaSubEntry) == 4,
              "two entries fill one 64-bit word");

} // namespace

void KGLQordaSymbolStatistics::Initialize()
{
    if ((nglGetProcessorType() & NSL_PROCESSOR_SSE) != 0)
        InitializeWithSse();
    else
        InitializeByEntry();
}

void KGLQordaSymbolStatistics::InitializeWithSse()
{
    m_dwTotal = maxEntries;
    m_dwEntryCount = maxEntries;
    __m128 v = _mm_setzero_ps();
    for (uint32_t k = 0; k < 128; ++k) {
        v = _mm_loadl_pi(v, reinterpret_cast<const __m64 *>(&g_initialWords.m_entryPairs[k]));
        _mm_storel_pi(reinterpret_cast<__m64 *>(&m_entries[2 * k]), v);
    }
    // The 257 entries do not divide into pairs, so the escape, the last one, is written by itself.
    m_entries[256].m_wCount = 1;
    m_entries[256].m_nSymbol = escapeSymbol;
    for (uint32_t k = 0; k < subEntryCount / 2; ++k) {
        v = _mm_loadl_pi(v, reinterpret_cast<const __m64 *>(&g_initialWords.m_subEntryPairs[k]));
        _mm_storel_pi(reinterpret_cast<__m64 *>(&m_subEntries[2 * k]), v);
    }
}

void KGLQordaSymbolStatistics::InitializeByEntry()
{
    m_dwTotal = maxEntries;
    m_dwEntryCount = maxEntries;
    for (uint32_t i = 0; i < 256; ++i) {
        m_entries[i].m_wCount = 1;
        m_entries[i].m_nSymbol = static_cast<int16_t>(i);
    }
    m_entries[256].m_wCount = 1;
    m_entries[256].m_nSymbol = escapeSymbol;
    for (uint32_t i = 0; i < subEntryCount; ++i) {
        m_subEntries[i].m_wHits = 0;
        m_subEntries[i].m_nChild = -1;
    }
}

void KGLQordaSymbolStatistics::Rescale()
{
    uint32_t dwTotal = 0;
    for (uint32_t i = 0; i < m_dwEntryCount; ++i) {
        // Rounding up keeps a count of 1 at 1, so no symbol loses its interval. Counts 5, 3 and 1
        // become 3, 2 and 1; the total is summed anew as 6, since halving 9 would not match.
        const uint32_t c = (static_cast<uint32_t>(m_entries[i].m_wCount) + 1) >> 1;
        m_entries[i].m_wCount = static_cast<uint16_t>(c);
        dwTotal += c;
    }
    m_dwTotal = dwTotal;
    // Hits round down, so a single hit fades to 0; the child links are kept.
    for (uint32_t i = 0; i < subEntryCount; ++i)
        m_subEntries[i].m_wHits = static_cast<uint16_t>(m_subEntries[i].m_wHits >> 1);
}

} // namespace Qorda
