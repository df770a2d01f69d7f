// The adaptive frequency table of the arithmetic (Qorda) coders.
//
// Entries are kept in order of non-increasing count, which is the order of
// the symbols' intervals in the code; the escape is the symbol -1.  The
// sub-entries are reset and halved here and otherwise belong to the Qorda-N
// coders, which use them to link a table to deeper context tables.  Like the
// Huffman tree it is a plain record: no allocation, no argument checks.
#pragma once

#include "base/nsl_export.h"

namespace Qorda {

struct KGLQordaSymbolEntry
{
    uint16_t m_wCount;
    // The symbol; -1 is the escape.
    int16_t m_nSymbol;
};

struct KGLQordaSubEntry
{
    uint16_t m_wHits;
    // Number of a deeper table; -1 for none.
    int16_t m_nChild;
};

class NSL_EXPORT KGLQordaSymbolStatistics
{
public:
    enum : uint32_t
    {
        maxEntries = 257,
        subEntryCount = 128,
        // Counting rescales once the total reaches this.
        rescaleTotal = 8192,
    };
    enum : int16_t
    {
        escapeSymbol = -1,
    };

    uint32_t m_dwTotal;
    uint32_t m_dwEntryCount;
    KGLQordaSymbolEntry m_entries[maxEntries];
    KGLQordaSubEntry m_subEntries[subEntryCount];

    // Every byte value and the escape, each counted once; sub-entries {0, -1}.
    // A processor-specific routine: it reads the enabled processor flag word
    // on every call and writes the initial entries with 64-bit stores when
    // the SSE bit is set, entry by entry otherwise; the table is the same.
    void Initialize();
    // The two forms of Initialize.
    void InitializeByEntry();
    void InitializeWithSse();
    // The smallest n >= 0 with count * 2^n at least the total, for a symbol
    // in the table (low 16 bits compared).  Absent symbols give 32.
    uint32_t CostInBits(int32_t nSymbol) const
    {
        const int32_t nIndex = IndexOf(nSymbol);
        return nIndex < 0 ? 32 : CostInBitsAt(nIndex);
    }
    // The same for entry number nIndex.
    uint32_t CostInBitsAt(int32_t nIndex) const
    {
        const uint32_t c = m_entries[nIndex].m_wCount;
        const uint32_t T = m_dwTotal;
        if (c == 0)
            return 32;
        if (c >= T)
            return 0;
        // Shifted to the total's top bit, the count is either enough or
        // one shift short.
        const uint32_t n = static_cast<uint32_t>(__builtin_clz(c) - __builtin_clz(T));
        return (c << n) < T ? n + 1 : n;
    }
    // Halves every count, rounding up, and every sub-entry hit count,
    // rounding down; the order stays.
    void Rescale();
    // One more occurrence of entry nIndex; moves it ahead of lower counts
    // (behind equal ones) and returns its new number.  Rescales once the
    // total reaches 8192.  Inline: the coders count every symbol.
    int32_t CountSymbol(int32_t nIndex)
    {
        const uint16_t c = static_cast<uint16_t>(m_entries[nIndex].m_wCount + 1);
        const int16_t nSymbol = m_entries[nIndex].m_nSymbol;
        int32_t r = nIndex;
        while (r > 0 && m_entries[r - 1].m_wCount < c) {
            m_entries[r] = m_entries[r - 1];
            --r;
        }
        m_entries[r].m_wCount = c;
        m_entries[r].m_nSymbol = nSymbol;
        if (++m_dwTotal >= rescaleTotal)
            Rescale();
        return r;
    }
    // Number of the first entry holding the symbol (low 16 bits), or -1.
    int32_t IndexOf(int32_t nSymbol) const
    {
        const int16_t s = static_cast<int16_t>(nSymbol);
        const uint32_t n = m_dwEntryCount;
        for (uint32_t i = 0; i < n; ++i)
            if (m_entries[i].m_nSymbol == s)
                return static_cast<int32_t>(i);
        return -1;
    }
    // Appends {1, symbol}; the symbol must be absent and room left.
    void AppendSymbol(int32_t nSymbol)
    {
        m_entries[m_dwEntryCount].m_wCount = 1;
        m_entries[m_dwEntryCount].m_nSymbol = static_cast<int16_t>(nSymbol);
        ++m_dwEntryCount;
        ++m_dwTotal;
    }

    // The same operations under the names the coders use.
    void HalveCounts() { Rescale(); }
    int32_t FindSymbol(int32_t nSymbol) const { return IndexOf(nSymbol); }
    void AddSymbol(int32_t nSymbol) { AppendSymbol(nSymbol); }
    uint32_t EstimateBits(int32_t nSymbol) const { return CostInBits(nSymbol); }
};

} // namespace Qorda
