// The colour words of the bullet controllers' parameters: 0xAARRGGBB words
// read and written as red, green and blue vectors (0 … 255) and as an alpha
// of 0 … 1, each written value rounded to nearest and clamped to a byte.
#pragma once

#include "threed/math/k3d_vector.h"

#include <cmath>
#include <cstdint>

namespace KovaraGL {

inline uint32_t k3dBulletClampByte(double v)
{
    const double r = std::floor(v + 0.5);
    if (!(r > 0))
        return 0;
    return r >= 255 ? 255u : (uint32_t)r;
}

inline double k3dBulletAlphaOf(uint32_t c)
{
    return (double)(c >> 24) / 255.0;
}

// The word with the alpha byte of a (0 … 1).
inline uint32_t k3dBulletWithAlpha(uint32_t c, double a)
{
    return (c & 0x00FFFFFFu) | (k3dBulletClampByte(a * 255.0) << 24);
}

inline K3DVector k3dBulletColourVector(uint32_t c)
{
    return K3DVector((double)((c >> 16) & 0xFF), (double)((c >> 8) & 0xFF), (double)(c & 0xFF));
}

// Red, green and blue from the vector; the alpha byte kept.
inline uint32_t k3dBulletWithColour(uint32_t c, const K3DVector &v)
{
    return (c & 0xFF000000u) | (k3dBulletClampByte(v.x) << 16) | (k3dBulletClampByte(v.y) << 8) |
           k3dBulletClampByte(v.z);
}

} // namespace KovaraGL
