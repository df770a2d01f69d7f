// Color3D: a colour transform of two 32-bit colour words, rgbMul (the
// multiplier) then rgbAdd (the addend), each 0xAARRGGBB with blue in the
// lowest byte: the colour pairs of surface attributes, the colour element of
// vertex data and of render-buffer transformations.  The identity on blue,
// green and red is (0xFFFFFF, 0); the default value is all zeros, as for the
// other 3D value types.
//
// KovaraGL::KGLColorMulAdd and KovaraGL::K3DColor name the same eight bytes.
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

struct NSL_EXPORT Color3D
{
    uint32_t rgbMul = 0;
    uint32_t rgbAdd = 0;

    Color3D() = default;
    Color3D(uint32_t mul, uint32_t add) : rgbMul(mul), rgbAdd(add) {}

    // The colour c through this transform: for blue, green and red
    // min(255, a + (((m + 1)·c) >> 8)); for alpha ((m + 1)·c) >> 8, the
    // addend's alpha not added.
    uint32_t Apply(uint32_t c) const
    {
        uint32_t out = 0;
        for (int shift = 0; shift < 32; shift += 8)
        {
            const uint32_t m = (rgbMul >> shift) & 0xFF, v = (c >> shift) & 0xFF;
            uint32_t channel = ((m + 1) * v) >> 8;
            if (shift < 24)
            {
                channel += (rgbAdd >> shift) & 0xFF;
                if (channel > 255)
                    channel = 255;
            }
            out |= channel << shift;
        }
        return out;
    }

    // Makes this the transform that applies inner first and this one
    // second: the addend becomes this applied to inner's addend, each
    // multiplier byte ((m + 1)·inner m) >> 8.
    void Combine(const Color3D &inner)
    {
        uint32_t mul = 0;
        for (int shift = 0; shift < 32; shift += 8)
        {
            const uint32_t m = (rgbMul >> shift) & 0xFF, n = (inner.rgbMul >> shift) & 0xFF;
            mul |= (((m + 1) * n) >> 8) << shift;
        }
        rgbAdd = Apply(inner.rgbAdd);
        rgbMul = mul;
    }

    // Both words of c with every channel scaled by f (taken within 0 ... 1,
    // NaN as 0) as K3DPackedColor scales one word; the colours of points
    // interpolated between two others.
    static void Scale(const Color3D &c, double f, Color3D &out);
};

static_assert(sizeof(Color3D) == 8);

// K3DPackedColor: one 32-bit word of four 8-bit channels, scaled by a
// factor all four alike: each channel becomes floor(channel * b / 256) with
// b = floor(f * 256), in two multiplications.  The factor is taken within
// 0 ... 1 (above 1 the channel products would spill into their
// neighbours); a NaN factor gives 0.
struct K3DPackedColor
{
    uint32_t rgba = 0;

    K3DPackedColor() = default;
    K3DPackedColor(uint32_t value) : rgba(value) {}
    operator uint32_t() const { return rgba; }

    K3DPackedColor &operator*=(double f)
    {
        const double clamped = f > 0.0 ? (f < 1.0 ? f : 1.0) : 0.0;
        const uint32_t b = (uint32_t)(clamped * 256.0);
        rgba = (((rgba & 0x00FF00FFu) * b) >> 8 & 0x00FF00FFu) | (((rgba >> 8) & 0x00FF00FFu) * b & 0xFF00FF00u);
        return *this;
    }
    K3DPackedColor operator*(double f) const
    {
        K3DPackedColor scaled(*this);
        return scaled *= f;
    }
};

static_assert(sizeof(K3DPackedColor) == 4);

inline void Color3D::Scale(const Color3D &c, double f, Color3D &out)
{
    out.rgbMul = K3DPackedColor(c.rgbMul) * f;
    out.rgbAdd = K3DPackedColor(c.rgbAdd) * f;
}

namespace KovaraGL {
typedef ::Color3D KGLColorMulAdd;
typedef ::Color3D K3DColor;
} // namespace KovaraGL
