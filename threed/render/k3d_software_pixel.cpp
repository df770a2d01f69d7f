// The software renderer's pixel pipeline for one span: depth along the view
// rays, the three samplers, the texture format stage, the 9.7 fixed-point
// vertex-colour interpolation, modulation (or the untextured colour), the
// transparency scale and the three span writers.  Each stage runs over the
// whole span in the worker's own buffers.
#include "threed/render/k3d_software_renderer.h"

#include <cmath>

namespace KovaraGL {

namespace {

uint32_t Texel(const K3DSoftwareRenderer::TextureView &texture, int32_t column, int32_t row)
{
    const uint8_t *p = texture.pPixels + intptr_t(row) * texture.pitch + 4 * intptr_t(column);
    return *reinterpret_cast<const uint32_t *>(p);
}

bool IsPowerOfTwo(int32_t size)
{
    return (size & (size - 1)) == 0;
}

// v (an integer held in a double, within 2^62) wrapped into 0 .. size - 1:
// the low bits for powers of two, a non-negative modulo otherwise (the same
// values for powers of two).
int32_t WrapInteger(int64_t v, int32_t size)
{
    if (IsPowerOfTwo(size))
        return int32_t(v & int64_t(size - 1));
    const int64_t m = v % size;
    return int32_t(m < 0 ? m + size : m);
}

constexpr double kLimit = 4.0e18;

// floor(v) for v within ±2^30, through the processor's 32-bit truncation:
// the common case, without the library's floor and 64-bit conversions.
// False outside that range (and for values that are not numbers).
bool SmallFloor(double v, int32_t &out)
{
    if (!(v > -1073741824.0 && v < 1073741824.0))
        return false;
    const int32_t i = int32_t(v);
    out = double(i) > v ? i - 1 : i;
    return true;
}

int32_t WrapSmall(int32_t v, int32_t size)
{
    if (IsPowerOfTwo(size))
        return v & (size - 1);
    const int32_t m = v % size;
    return m < 0 ? m + size : m;
}

bool Usable(double v)
{
    return v > -kLimit && v < kLimit;
}

uint32_t Lerp(uint32_t a, uint32_t b, uint32_t f)
{
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8)
        out |= (((((a >> shift) & 0xFF) * (256 - f)) >> 8) + ((((b >> shift) & 0xFF) * f) >> 8)) << shift;
    return out;
}

uint32_t Fold(uint32_t bits)
{
    return bits ^ ((uint32_t(int32_t(bits) >> 31)) & 0x7FFFFFFFu);
}

// The stored depth is at or beyond the new one (floats compared through
// their folded bit patterns).
bool DepthPasses(uint32_t stored, float z)
{
    uint32_t bits;
    __builtin_memcpy(&bits, &z, 4);
    return int32_t(Fold(stored)) >= int32_t(Fold(bits));
}

void Blend(uint32_t *pTarget, uint32_t c)
{
    const uint32_t a = c >> 24;
    if (a >= 254)
    {
        *pTarget = c | 0xFF000000u;
        return;
    }
    const uint32_t d = *pTarget, g = 256 - a;
    uint32_t out = 0;
    for (int shift = 0; shift < 24; shift += 8)
    {
        const uint32_t v = ((c >> shift) & 0xFF) + ((((d >> shift) & 0xFF) * g) >> 8);
        out |= (v > 255 ? 255 : v) << shift;
    }
    out |= (255 - (((255 - (d >> 24)) * g) >> 8)) << 24;
    *pTarget = out;
}

// The low channels of a colour (three, or four with alpha) from left to
// right over n pixels in 9.7 fixed point; alpha 0 with three.
void InterpolateColor(uint32_t left, uint32_t right, uint32_t n, uint32_t *pOut, int channels = 3)
{
    int32_t start[4], step[4];
    const int32_t unit = int32_t(16384 / n);
    for (int c = 0; c < channels; ++c)
    {
        const int32_t l = int32_t((left >> (8 * c)) & 0xFF), r = int32_t((right >> (8 * c)) & 0xFF);
        start[c] = l * 128;
        step[c] = ((r - l) * unit) >> 7;
    }
    for (uint32_t j = 0; j < n; ++j)
    {
        uint32_t v = 0;
        for (int c = 0; c < channels; ++c)
            v |= (uint32_t((start[c] + int32_t(j) * step[c]) >> 7) & 0xFF) << (8 * c);
        pOut[2 * j] = v;
    }
}

} // namespace

uint32_t K3DSoftwareRenderer::SampleTexel(uint32_t sampler, const TextureView &texture, float s, float t)
{
    if (texture.pPixels == nullptr || texture.width <= 0 || texture.height <= 0)
        return 0;
    // An edge-on triangle can give coordinates that are not finite; those
    // pixels read the first texel.
    if (!std::isfinite(s) || !std::isfinite(t))
        return Texel(texture, 0, 0);
    const int32_t w = texture.width, h = texture.height;
    // Coordinates within ±2^30 (after the bilinear sampler's scale by 256)
    // take 32-bit arithmetic; it gives the same texels as the general path
    // below.
    int32_t a, b;
    switch (sampler)
    {
    case samplerNearestClamp:
        if (SmallFloor(double(s) + 0.5, a) && SmallFloor(double(t) + 0.5, b))
            return Texel(texture, a < 0 ? 0 : (a >= w ? w - 1 : a), b < 0 ? 0 : (b >= h ? h - 1 : b));
        break;
    case samplerNearestWrap:
        if (SmallFloor(double(s) + 0.5, a) && SmallFloor(double(t) + 0.5, b))
            return Texel(texture, WrapSmall(a, w), WrapSmall(b, h));
        break;
    case samplerBilinearWrap:
        if (SmallFloor(256.0 * double(s) + 0.5, a) && SmallFloor(256.0 * double(t) + 0.5, b))
        {
            const int32_t c0 = WrapSmall(a >> 8, w), c1 = WrapSmall(c0 + 1, w);
            const int32_t r0 = WrapSmall(b >> 8, h), r1 = WrapSmall(r0 + 1, h);
            const uint32_t fx = uint32_t(a & 255), fy = uint32_t(b & 255);
            const uint32_t upper = Lerp(Texel(texture, c0, r0), Texel(texture, c1, r0), fx);
            const uint32_t lower = Lerp(Texel(texture, c0, r1), Texel(texture, c1, r1), fx);
            return Lerp(upper, lower, fy);
        }
        break;
    default:
        return 0;
    }
    switch (sampler)
    {
    case samplerNearestClamp: {
        const double cs = std::floor(double(s) + 0.5), ct = std::floor(double(t) + 0.5);
        const int32_t column = cs < 0 ? 0 : (cs >= w ? w - 1 : int32_t(cs));
        const int32_t row = ct < 0 ? 0 : (ct >= h ? h - 1 : int32_t(ct));
        return Texel(texture, column, row);
    }
    case samplerNearestWrap: {
        const double cs = std::floor(double(s) + 0.5), ct = std::floor(double(t) + 0.5);
        if (!Usable(cs) || !Usable(ct))
            return Texel(texture, 0, 0);
        return Texel(texture, WrapInteger(int64_t(cs), w), WrapInteger(int64_t(ct), h));
    }
    case samplerBilinearWrap: {
        const double S = std::floor(256.0 * double(s) + 0.5), T = std::floor(256.0 * double(t) + 0.5);
        if (!Usable(S) || !Usable(T))
            return Texel(texture, 0, 0);
        const int64_t iS = int64_t(S), iT = int64_t(T);
        const int32_t c0 = WrapInteger(iS >> 8, w), c1 = WrapInteger(int64_t(c0) + 1, w);
        const int32_t r0 = WrapInteger(iT >> 8, h), r1 = WrapInteger(int64_t(r0) + 1, h);
        const uint32_t fx = uint32_t(iS & 255), fy = uint32_t(iT & 255);
        const uint32_t upper = Lerp(Texel(texture, c0, r0), Texel(texture, c1, r0), fx);
        const uint32_t lower = Lerp(Texel(texture, c0, r1), Texel(texture, c1, r1), fx);
        return Lerp(upper, lower, fy);
    }
    default:
        return 0;
    }
}

void K3DSoftwareRenderer::ShadeSpan(SpanWorker &worker, const TriangleSlot &slot)
{
    const Pipeline &pipe = slot.pipe;
    const uint32_t n = worker.count;
    if (n == 0)
        return;
    // Untextured pixels without colour pairs come out as colour 0, which no
    // writer stores.
    if (pipe.sampler == samplerNone && !pipe.colorPairs)
        return;
    uint32_t *pColors = worker.colors.GetBuffer();
    uint32_t *pPairs = worker.pairs.GetBuffer();
    float *pDepths = worker.depths.GetBuffer();
    const float nx = slot.n[0];
    const float fk = worker.rz;

    if (pipe.sampler != samplerNone)
    {
        const float Vs0 = worker.rx * slot.B[0] + worker.ry * slot.B[1] + worker.rz * slot.B[2];
        const float Vt0 = worker.rx * slot.A[0] + worker.ry * slot.A[1] + worker.rz * slot.A[2];
        const float dVs = slot.k * slot.B[0], dVt = slot.k * slot.A[0];
        for (uint32_t j = 0; j < n; ++j)
        {
            const float D = worker.D0 + float(j) * nx;
            pDepths[j] = fk / D;
            const float q = 1.0f / D;
            const float s = q * (Vs0 + float(j) * dVs) + slot.offsetB;
            const float t = q * (Vt0 + float(j) * dVt) + slot.offsetA;
            pColors[j] = SampleTexel(pipe.sampler, slot.texture, s, t);
        }
        switch (pipe.format)
        {
        case formatStageForceAlpha:
            for (uint32_t j = 0; j < n; ++j)
                pColors[j] |= 0xFF000000u;
            break;
        case formatStageForceAlphaSwap:
        case formatStageSwap:
            for (uint32_t j = 0; j < n; ++j)
            {
                const uint32_t c = pColors[j];
                pColors[j] = (c & 0xFF00FF00u) | ((c >> 16) & 0xFF) | ((c & 0xFF) << 16) |
                             (pipe.format == formatStageForceAlphaSwap ? 0xFF000000u : 0);
            }
            break;
        default:
            break;
        }
    }
    else
    {
        for (uint32_t j = 0; j < n; ++j)
            pDepths[j] = fk / (worker.D0 + float(j) * nx);
    }

    if (pipe.colorPairs && (pipe.sampler == samplerNone || pipe.modulate))
    {
        if (slot.constantPairs)
        {
            // The first colour keeps its alpha only where it is the vertex
            // alpha.
            const uint32_t first = slot.constantPair[0] & (pipe.vertexAlpha ? 0xFFFFFFFFu : 0xFFFFFFu);
            const uint32_t second = slot.constantPair[1] & 0xFFFFFF;
            for (uint32_t j = 0; j < n; ++j)
            {
                pPairs[2 * j] = first;
                pPairs[2 * j + 1] = second;
            }
        }
        else
        {
            InterpolateColor(worker.row.leftColors[0], worker.row.rightColors[0], n, pPairs, pipe.vertexAlpha ? 4 : 3);
            InterpolateColor(worker.row.leftColors[1], worker.row.rightColors[1], n, pPairs + 1);
        }
        if (pipe.sampler != samplerNone)
        {
            if (pipe.vertexAlpha)
            {
                // The premultiplied texel, alpha included, times the vertex
                // alpha a as (c * (a + 1)) >> 8: 255 keeps it, 0 clears it.
                for (uint32_t j = 0; j < n; ++j)
                {
                    const uint32_t c = pColors[j], s = (pPairs[2 * j] >> 24) + 1;
                    pColors[j] =
                        ((((c & 0x00FF00FFu) * s) >> 8) & 0x00FF00FFu) | ((((c >> 8) & 0x00FF00FFu) * s) & 0xFF00FF00u);
                }
            }
            for (uint32_t j = 0; j < n; ++j)
            {
                const uint32_t T = pColors[j], P1 = pPairs[2 * j], P2 = pPairs[2 * j + 1];
                const uint32_t ta = T >> 24;
                uint32_t out = T & 0xFF000000u;
                for (int shift = 0; shift < 24; shift += 8)
                {
                    const uint32_t v = ((((P1 >> shift) & 0xFF) * (((T >> shift) & 0xFF) + 1)) >> 8) +
                                       ((((P2 >> shift) & 0xFF) * (ta + 1)) >> 8);
                    out |= (v > 255 ? 255 : v) << shift;
                }
                pColors[j] = out;
            }
        }
        else
        {
            for (uint32_t j = 0; j < n; ++j)
            {
                const uint32_t P1 = pPairs[2 * j], P2 = pPairs[2 * j + 1];
                const uint32_t sum = (P1 & 0xFF) + 2 * ((P1 >> 8) & 0xFF) + ((P1 >> 16) & 0xFF);
                pColors[j] = (P2 & 0xFFFFFF) | ((255 - (sum >> 2)) << 24);
            }
        }
    }

    if (pipe.transparency)
    {
        const uint32_t o = pipe.opacity;
        for (uint32_t j = 0; j < n; ++j)
        {
            const uint32_t c = pColors[j];
            pColors[j] =
                ((((c & 0x00FF00FFu) * o) >> 8) & 0x00FF00FFu) | ((((c >> 8) & 0x00FF00FFu) * o) & 0xFF00FF00u);
        }
    }

    uint32_t *pTarget = worker.pTarget;
    uint32_t *pZ = worker.pZ;
    switch (pipe.writer)
    {
    case writerTest:
        for (uint32_t j = 0; j < n; ++j)
            if (pColors[j] != 0 && DepthPasses(pZ[j], pDepths[j]))
                Blend(pTarget + j, pColors[j]);
        break;
    case writerTestWrite:
        for (uint32_t j = 0; j < n; ++j)
        {
            if (pColors[j] != 0 && DepthPasses(pZ[j], pDepths[j]))
            {
                Blend(pTarget + j, pColors[j]);
                __builtin_memcpy(pZ + j, pDepths + j, 4);
            }
        }
        break;
    default:
        for (uint32_t j = 0; j < n; ++j)
            if (pColors[j] != 0)
                Blend(pTarget + j, pColors[j]);
        break;
    }
}

} // namespace KovaraGL
