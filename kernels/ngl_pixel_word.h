// Unaligned loads and stores of 32-bit pixels (blue, green, red, alpha in
// little-endian byte order, as the processor holds them) in target rows.
#pragma once

#include <cstdint>
#include <cstring>

inline uint32_t nglLoadPixelWord(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void nglStorePixelWord(uint8_t *p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}
