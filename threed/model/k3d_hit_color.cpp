// The hit colours' channel arithmetic.
#include "threed/model/k3d_hit_color.h"

#include <cmath>

void K3DHitColor::FromPacked(uint32_t packed)
{
    for (int i = 0; i < 4; ++i)
        m_channels[i] = (int16_t)((packed >> (8 * i)) & 0xFF);
}

uint32_t K3DHitColor::ToPacked() const
{
    uint32_t packed = 0;
    for (int i = 0; i < 4; ++i)
        packed |= (uint32_t)k3dClampByte(m_channels[i]) << (8 * i);
    return packed;
}

void K3DHitColor::Multiply(int k)
{
    // The cast keeps the low 16 bits, so 300 times 128, which is 38400, becomes -27136.
    for (int16_t &c : m_channels)
        c = (int16_t)(c * k);
}

void K3DHitColor::Shift()
{
    for (int16_t &c : m_channels)
        c = (int16_t)(c >> 7);
}

void K3DHitColor::AddSaturate(const K3DHitColor &c)
{
    AddSaturate(*this, c);
}

void K3DHitColor::AddSaturate(const K3DHitColor &a, const K3DHitColor &b)
{
    // The sum is formed as int, so 30000 + 10000 reaches the clamp as 40000 and gives 32767.
    for (int i = 0; i < 4; ++i)
        m_channels[i] = k3dSaturateShort(a.m_channels[i] + b.m_channels[i]);
}

void K3DHitColor::Scale(double w)
{
    // Beyond ±2 the factor is clamped anyway; a huge or non-finite weight
    // would make the rounded product undefined as an integer.
    if (std::isnan(w))
        w = 0;
    w = w < -2 ? -2 : w > 2 ? 2 : w;
    int f = (int)std::rint(w * 128) + 128;
    // f ends in -128..128, so a byte channel's product, at most 255 × 128 = 32640, fits 16 bits.
    // Weight 0.5 gives f = 64 and turns 255 into 16320 >> 7 = 127.
    f = (f < 0 ? 0 : f > 256 ? 256 : f) - 128;
    for (int16_t &c : m_channels)
        c = (int16_t)((int16_t)(c * f) >> 7);
}

uint32_t K3DHitColor::Interpolate(uint32_t c0, uint32_t c1, uint32_t c2, double u, double v)
{
    K3DHitColor a(c0), b(c1), c(c2);
    const double w = 1 - u - v;
    // Outside the triangle u + v may pass 1, which would make this weight negative. Each product
    // is rounded down on its own, so white at weights 0.5, 0.5 and 0 sums to 254.
    a.Scale(w > 0 ? w : 0);
    b.Scale(u);
    c.Scale(v);
    a.AddSaturate(b);
    a.AddSaturate(c);
    return a.ToPacked();
}

void K3DFloatColor::FromPacked(uint32_t packed)
{
    const float k = 0.003921569f;
    b = (float)(packed & 0xFF) * k;
    g = (float)((packed >> 8) & 0xFF) * k;
    r = (float)((packed >> 16) & 0xFF) * k;
    a = (float)(packed >> 24) * k;
}

uint32_t K3DFloatColor::ToPacked() const
{
    auto byte = [](float x) -> uint32_t {
        const float v = x * 255.0f;
        // NaN packs as 0.
        if (!(v >= 0))
            return 0;
        // Comparing before the cast keeps infinity and huge values out of the integer conversion.
        return k3dClampByte(v >= 255 ? 255 : (int)std::floor(v + 0.5f));
    };
    return byte(b) | byte(g) << 8 | byte(r) << 16 | byte(a) << 24;
}
