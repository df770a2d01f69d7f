/*
 * Converts one packed pixel in place between RGB and YUV or HSB bytes in integer arithmetic. Each
 * converter splits the word into signed channels, computes three values and hands them to Pack,
 * which masks each to 8 bits without clamping; a negative hue relies on that mask to wrap.
 * FloorDiv rounds negative terms downward, where plain division would round toward zero.
 */
#include "kernels/ngl_color_model.h"
#include "base/nsl_processor.h"

namespace {

int32_t Clamp255(int32_t v)
{
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

int32_t FloorDiv(int32_t a, int32_t b)
{
    // The truncated quotient drops by one when the signs differ and a remainder is left: -3 / 2
    // gives -1 in C++ and -2 here.
    int32_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

int16_t Saturate16(int32_t v)
{
    return int16_t(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

uint32_t Pack(uint32_t pixel, int32_t b0, int32_t b1, int32_t b2)
{
    return (pixel & 0xFF000000u) | uint32_t(b0 & 0xFF) | uint32_t(b1 & 0xFF) << 8 | uint32_t(b2 & 0xFF) << 16;
}

// One component of the SSE form: channels as c*128 times 16-bit factors
// keeping the high half, summed with signed saturation, shifted by 5.
int32_t YuvComponentSse(int32_t b, int32_t g, int32_t r, int32_t kb, int32_t kg, int32_t kr)
{
    // White with the luma factors gives 1020 + 4759 + 2380 = 8159, and 8159 >> 5 is 254, where the
    // integer form gives 255.
    auto high = [](int32_t c, int32_t k) { return (c * 128 * k) >> 16; };
    int16_t sum = Saturate16(high(b, kb) + high(g, kg));
    sum = Saturate16(sum + high(r, kr));
    return sum >> 5;
}

// 32768 / d or 65280 / d, plus 1 when the remainder exceeds half of d.
int32_t RoundedQuotient(int32_t n, int32_t d)
{
    return n / d + (n % d > d / 2 ? 1 : 0);
}

int32_t Round43(int32_t x)
{
    return FloorDiv(43 * x + 128, 256);
}

} // namespace

NSL_API void nglRgbToYuv(uint32_t *pixel)
{
    const int32_t b = int32_t(*pixel & 0xFF), g = int32_t(*pixel >> 8 & 0xFF), r = int32_t(*pixel >> 16 & 0xFF);
    int32_t y, u, v;
    if (nglGetProcessorType() & NSL_PROCESSOR_SSE)
    {
        y = Clamp255(YuvComponentSse(b, g, r, 2048, 9557, 4779));
        u = Clamp255(YuvComponentSse(b, g, r, 8192, -5461, -2731) + 128);
        v = Clamp255(YuvComponentSse(b, g, r, -1365, -6372, 7737) + 128);
    }
    else
    {
        // The weights add up to 256, so the result stays within 0 to 255 without a clamp.
        y = (32 * b + 149 * g + 75 * r) >> 8;
        u = Clamp255((128 * b - 85 * g - 43 * r + 32768) >> 8);
        v = Clamp255((-21 * b - 100 * g + 121 * r + 32768) >> 8);
    }
    *pixel = Pack(*pixel, y, u, v);
}

NSL_API void nglYuvToRgb(uint32_t *pixel)
{
    const int32_t y = int32_t(*pixel & 0xFF);
    const int32_t u = int32_t(*pixel >> 8 & 0xFF) - 128;
    const int32_t v = int32_t(*pixel >> 16 & 0xFF) - 128;
    const int32_t r = Clamp255(y + FloorDiv(3 * v + 1, 2));
    const int32_t a = FloorDiv(3 * v, 2);
    const int32_t g = Clamp255(y - FloorDiv(a + 1, 2) - FloorDiv(3 * u + 4, 8));
    const int32_t b = Clamp255(y + FloorDiv(7 * u + 2, 4));
    *pixel = Pack(*pixel, b, g, r);
}

NSL_API void nglRgbToHsb(uint32_t *pixel)
{
    int32_t b = int32_t(*pixel & 0xFF), g = int32_t(*pixel >> 8 & 0xFF), r = int32_t(*pixel >> 16 & 0xFF);
    const int32_t hi = r > g ? (r > b ? r : b) : (g > b ? g : b);
    const int32_t lo = r < g ? (r < b ? r : b) : (g < b ? g : b);
    const int32_t mix = 128 * hi + 127 * lo;
    int32_t l, s;
    if (mix <= 32640)
    {
        l = (257 * mix + 32768) >> 16;
        s = (l == 0 || hi == lo) ? 0 : ((l - lo) * 255) / l;
    }
    else
    {
        l = 255 + ((mix - 65025) * 128) / 32385;
        s = (l == 255 || hi == lo) ? 0 : ((128 * lo - 127 * l) * 256) / ((l - 255) * 128);
    }
    // Bring the colour to the middle brightness, then to full saturation.
    int32_t *channels[3] = {&r, &g, &b};
    // Dark colours are stretched away from 0 and light ones away from 255; black and white are
    // left out because their divisor would be 0.
    if (l > 0 && l <= 128)
    {
        const int32_t t = RoundedQuotient(32768, l);
        for (int32_t *c : channels)
            *c = (*c * t) >> 8;
    }
    else if (l > 128 && l < 255)
    {
        const int32_t t = RoundedQuotient(32768, 255 - l);
        for (int32_t *c : channels)
            *c = (((*c - 255) * t) >> 8) + 255;
    }
    if (s > 0)
    {
        const int32_t t = RoundedQuotient(65280, s);
        for (int32_t *c : channels)
            *c = FloorDiv((*c - 128) * t + 128, 256) + 128;
    }
    int32_t h;
    // The largest channel picks the anchor 0, 85 or 171, and the middle one moves the hue away
    // from it. Magenta gives -43, which Pack wraps to 213.
    if (r >= g && r >= b)
        h = g >= b ? Round43(g) : -Round43(b);
    else if (r >= g)
        h = 171 + Round43(r);
    else if (g < b)
        h = 171 - Round43(g);
    else
        h = b >= r ? 85 + Round43(b) : 85 - Round43(r);
    *pixel = Pack(*pixel, l, s, h);
}

NSL_API void nglHsbToRgb(uint32_t *pixel)
{
    const int32_t l = int32_t(*pixel & 0xFF), s = int32_t(*pixel >> 8 & 0xFF), h = int32_t(*pixel >> 16 & 0xFF);
    auto channel = [l, s](int32_t d) {
        // d is the hue distance from the channel's anchor: the weight is 255 up to 42 steps, then
        // falls, and is 0 from 86 on.
        int32_t w = Clamp255(((86 - d) * 1518) >> 8) - 128;
        w = ((w * s) >> 8) + 128;
        return l <= 128 ? (w * l) >> 7 : (((w - 255) * (255 - l)) >> 7) + 255;
    };
    // Red sits at 0, so its distance is taken the short way round the circle; for green and blue
    // the wrapped distance would be at least 86, where the weight is 0 anyway.
    const int32_t red = channel(h < 256 - h ? h : 256 - h);
    const int32_t green = channel(h > 85 ? h - 85 : 85 - h);
    const int32_t blue = channel(h > 170 ? h - 170 : 170 - h);
    *pixel = Pack(*pixel, blue, green, red);
}
