// KovaraGL::K3DVertexSet: a bit set over a mesh's vertices (bit i set:
// vertex i belongs to the set).  The bits lie most significant first in
// each byte (bit i is mask 0x80 >> (i mod 8) of byte i / 8); bits of the
// last byte beyond the bit count are not part of the set.  Texture baking
// counts and subtracts sets; the model's mesh editing tests, sets and
// unites them.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DVertexSet
{
public:
    // Empty: no bytes, bit count 0.
    K3DVertexSet() = default;
    // Copies of the bytes and the bit count.
    K3DVertexSet(const K3DVertexSet &other) = default;
    K3DVertexSet &operator=(const K3DVertexSet &other) = default;

    // (n + 7) / 8 bytes (new ones 0, kept ones unchanged) and bit count n;
    // 0, or 1 when the bytes cannot be had (the set unchanged).
    int SetBitCount(uint32_t n);
    uint32_t GetBitCount() const { return m_nBits; }
    uint8_t *GetBytes() { return m_bytes.GetBuffer(); }
    const uint8_t *GetBytes() const { return m_bytes.GetBuffer(); }

    // Bit i; false for i at or past the bit count.
    bool TestBit(uint32_t i) const { return i < m_nBits && (m_bytes[i >> 3] & (0x80u >> (i & 7))) != 0; }
    // Sets bit i when i is below the bit count; otherwise nothing.
    void SetBit(uint32_t i)
    {
        if (i < m_nBits)
            m_bytes[i >> 3] |= static_cast<uint8_t>(0x80u >> (i & 7));
    }
    // Every byte 0xFF (flag set) or 0, the last byte's bits past the bit
    // count included.
    void FillBits(bool flag);
    void ClearBits() { FillBits(false); }
    // this = this OR other over the first min(n, other's n) bits; the bits
    // beyond keep their values, and nothing happens when either count is 0.
    void UniteWith(const K3DVertexSet &other);

    // The set bits among the first n.
    uint32_t CountBits() const;
    // this = this AND NOT other over the first min(n, other's n) bits; the
    // bits beyond keep their values.
    void SubtractWith(const K3DVertexSet &other);

private:
    KSystem::KArray<uint8_t> m_bytes;
    uint32_t m_nBits = 0;
};

} // namespace KovaraGL
