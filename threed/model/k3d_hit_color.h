// The colours the collision layer paints hit points with:
// - K3DHitColor: four signed 16-bit channels in the byte order of a packed
//   32-bit colour (blue, green, red, alpha), for blending vertex colours
//   with weights in 1/128 steps;
// - K3DFloatColor: four floats r, g, b, a in 0..1.
// With them the two plain clamps the blends use.
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

// v saturated to -32768..32767.
inline int16_t k3dSaturateShort(int v)
{
    return (int16_t)(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

// v clamped to 0..255.
inline uint8_t k3dClampByte(int v)
{
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

struct NSL_EXPORT K3DHitColor
{
    // Channel i holds byte i of the packed colour: blue, green, red, alpha.
    int16_t m_channels[4] = {0, 0, 0, 0};

    K3DHitColor() = default;
    // Channel i = byte i (0 to 255).
    explicit K3DHitColor(uint32_t packed) { FromPacked(packed); }

    void FromPacked(uint32_t packed);
    // Each channel clamped to 0..255 into byte i.
    uint32_t ToPacked() const;
    // Each channel times k, kept to 16 bits.
    void Multiply(int k);
    // Each channel shifted right by 7 (arithmetic).
    void Shift();
    // Each channel plus c's, saturated.
    void AddSaturate(const K3DHitColor &c);
    // this = a + b, saturated; a or b may be this colour.
    void AddSaturate(const K3DHitColor &a, const K3DHitColor &b);
    // Each channel times the weight in 1/128 steps: f = clamp(rint(w × 128)
    // + 128, 0, 256) − 128, channel = (channel × f, kept to 16 bits) >> 7.
    // w is taken within [−2, 2] first (which changes no result) and a NaN
    // weighs 0.
    void Scale(double w);

    // The colour at the barycentric point (u, v) of a triangle of packed
    // vertex colours: c0 weighted max(1 − u − v, 0), c1 by u and c2 by v,
    // summed with saturation and packed.
    static uint32_t Interpolate(uint32_t c0, uint32_t c1, uint32_t c2, double u, double v);
};

struct NSL_EXPORT K3DFloatColor
{
    float r = 0, g = 0, b = 0, a = 0;

    K3DFloatColor() = default;
    K3DFloatColor(float r_, float g_, float b_, float a_) : r(r_), g(g_), b(b_), a(a_) {}

    // r = byte 2, g = byte 1, b = byte 0, a = byte 3, each times 1/255.
    void FromPacked(uint32_t packed);
    // Each channel times 255, rounded to nearest (halves up) and clamped to
    // 0..255, into the bytes FromPacked reads.
    uint32_t ToPacked() const;
};

static_assert(sizeof(K3DHitColor) == 8);
static_assert(sizeof(K3DFloatColor) == 16);
