// KovaraGL::K3DVertexSet: a bit set over a mesh's vertices (bit i set:
// vertex i belongs to the set).  The bits lie most significant first in
// each byte (bit i is mask 0x80 >> (i mod 8) of byte i / 8); bits of the
// last byte beyond the bit count are not part of the set.  Texture baking
// counts and subtracts sets; the mesh editing operations come with the
// mesh editor.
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

    // (n + 7) / 8 bytes (new ones 0, kept ones unchanged) and bit count n;
    // 0, or 1 when the bytes cannot be had (the set unchanged).
    int SetBitCount(uint32_t n);
    uint32_t GetBitCount() const { return m_nBits; }
    uint8_t *GetBytes() { return m_bytes.GetBuffer(); }
    const uint8_t *GetBytes() const { return m_bytes.GetBuffer(); }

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
