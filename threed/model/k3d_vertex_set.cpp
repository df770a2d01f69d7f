/*
 * Whole-set operations on a bit set packed most significant bit first: resizing, filling,
 * counting, union and subtraction. They work a byte at a time and mask the final partial byte,
 * because its bits past the count may be set after a fill. Two sets of different sizes are
 * combined only over the shorter count.
 */
#include "threed/model/k3d_vertex_set.h"

#include <cstring>

namespace KovaraGL {

namespace {

// Bits set in a byte, summed pairwise: per 2, per 4, per 8.
uint32_t BitsOf(uint32_t b)
{
    b = (b & 0x55) + ((b >> 1) & 0x55);
    b = (b & 0x33) + ((b >> 2) & 0x33);
    return (b & 0x0F) + (b >> 4);
}

// The top k bits of a byte (0 < k < 8).
uint8_t TopBits(uint32_t k)
{
    // For k = 3, 0xFF00 >> 3 is 0x1FE0, whose low byte is 0xE0.
    return static_cast<uint8_t>(0xFF00u >> k);
}

} // namespace

int K3DVertexSet::SetBitCount(uint32_t n)
{
    // The sum is done in 64 bits because n + 7 would wrap to a small number for n near 2^32.
    const uint32_t bytes = static_cast<uint32_t>((static_cast<uint64_t>(n) + 7) / 8);
    if (m_bytes.Resize(bytes) != 0)
        return 1;
    m_nBits = n;
    return 0;
}

uint32_t K3DVertexSet::CountBits() const
{
    const uint8_t *p = m_bytes.GetBuffer();
    const uint32_t whole = m_nBits / 8, rest = m_nBits % 8;
    uint32_t count = 0;
    for (uint32_t i = 0; i < whole; ++i)
        count += BitsOf(p[i]);
    if (rest != 0)
        count += BitsOf(p[whole] & TopBits(rest));
    return count;
}

void K3DVertexSet::SubtractWith(const K3DVertexSet &other)
{
    const uint32_t m = m_nBits < other.m_nBits ? m_nBits : other.m_nBits;
    if (m == 0)
        return;
    uint8_t *p = m_bytes.GetBuffer();
    const uint8_t *q = other.m_bytes.GetBuffer();
    const uint32_t whole = m / 8, rest = m % 8;
    for (uint32_t i = 0; i < whole; ++i)
        p[i] &= static_cast<uint8_t>(~q[i]);
    // The mask goes on before the inversion, so bits past the shorter count become ones and the
    // AND keeps them.
    if (rest != 0)
        p[whole] &= static_cast<uint8_t>(~(q[whole] & TopBits(rest)));
}

void K3DVertexSet::FillBits(bool flag)
{
    if (m_bytes.GetLength() != 0)
        std::memset(m_bytes.GetBuffer(), flag ? 0xFF : 0, m_bytes.GetLength());
}

void K3DVertexSet::UniteWith(const K3DVertexSet &other)
{
    const uint32_t m = m_nBits < other.m_nBits ? m_nBits : other.m_nBits;
    if (m == 0)
        return;
    uint8_t *p = m_bytes.GetBuffer();
    const uint8_t *q = other.m_bytes.GetBuffer();
    const uint32_t whole = m / 8, rest = m % 8;
    for (uint32_t i = 0; i < whole; ++i)
        p[i] |= q[i];
    if (rest != 0)
        p[whole] |= static_cast<uint8_t>(q[whole] & TopBits(rest));
}

} // namespace KovaraGL
