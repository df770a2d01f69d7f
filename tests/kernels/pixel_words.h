// Small helpers of the span kernel tests: packed pixels and the bits of
// float depths.
#pragma once

#include <cstdint>
#include <cstring>

// A 32-bit pixel of the bytes blue, green, red, alpha.
inline uint32_t Bgra(int b, int g, int r, int a)
{
    return uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16 | uint32_t(a) << 24;
}

inline uint32_t WordOf(const uint8_t *bytes)
{
    uint32_t w;
    std::memcpy(&w, bytes, 4);
    return w;
}

inline float FloatOfBits(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

inline uint32_t BitsOfFloat(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}
