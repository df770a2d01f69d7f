// Wave sample kernels: conversion through a 16-bit stereo working format,
// and mixing with 16.16 volume factors (MMX lanes where enabled).
#include "kernels/ngl_wave_mix.h"

#include "base/nsl_heap.h"
#include "base/nsl_processor.h"
#include "base/nsl_win32.h"

#include <mmintrin.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

constexpr int32_t kOk = 0, kNoMemory = 1, kInvalid = 3;

bool SupportedSampleSize(const WAVEFORMATEX *format)
{
    return format->wBitsPerSample == 8 || format->wBitsPerSample == 16;
}

bool Supported(const WAVEFORMATEX *format)
{
    return format != nullptr && (format->nChannels == 1 || format->nChannels == 2) && SupportedSampleSize(format);
}

uint32_t FrameBytes(const WAVEFORMATEX *format)
{
    return uint32_t(format->nChannels) * (format->wBitsPerSample / 8u);
}

int16_t Load16(const uint8_t *p)
{
    return int16_t(uint16_t(p[0] | p[1] << 8));
}

void Store16(uint8_t *p, int32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(uint32_t(v) >> 8);
}

int32_t Clamp16(int32_t v)
{
    return std::clamp(v, -32768, 32767);
}

// Rounds the float's magnitude to four significant bits (2^19 added to the
// mantissa field, the carry running into the exponent) on its bit pattern.
uint32_t RoundedBits(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    const uint32_t sign = bits & 0x80000000u;
    uint32_t magnitude = bits & 0x7FFFFFFFu;
    if ((magnitude >> 23) == 0xFF) // infinities and NaNs stay as they are
        return bits;
    magnitude = (magnitude + 0x80000u) & ~0xFFFFFu;
    return sign | std::min(magnitude, 0x7F800000u);
}

float RoundedVolume(float value)
{
    const uint32_t bits = RoundedBits(value);
    float rounded;
    std::memcpy(&rounded, &bits, 4);
    return rounded;
}

// The 16.16 factor of a volume: four significant bits, truncated to 16.16,
// capped at 1.0, with the float's sign; too small for 16.16 gives 0.
int32_t VolumeFactor(float value)
{
    const uint32_t bits = RoundedBits(value);
    const uint32_t exponent = bits >> 23 & 0xFF;
    if (exponent == 0)
        return 0;
    const uint32_t mantissa = (bits & 0x7FFFFFu) | 0x800000u;
    // value * 65536 = mantissa * 2^(exponent - 134)
    const int32_t shift = int32_t(exponent) - 134;
    int32_t magnitude;
    if (shift >= 0)
        magnitude = 0x10000;
    else if (shift <= -24)
        magnitude = 0;
    else
        magnitude = std::min<int32_t>(int32_t(mantissa >> -shift), 0x10000);
    return (bits & 0x80000000u) ? -magnitude : magnitude;
}

bool PowerOfTwoRatio(uint32_t high, uint32_t low, uint32_t *shift)
{
    if (low == 0 || high <= low || high % low != 0)
        return false;
    const uint32_t ratio = high / low;
    if ((ratio & (ratio - 1)) != 0)
        return false;
    *shift = uint32_t(__builtin_ctz(ratio));
    return true;
}

// --- conversion -----------------------------------------------------------

struct Frame
{
    int32_t l, r;
};

// Working frames are 16-bit stereo, kept here as two int16 per frame.
void Widen(int16_t *out, const WAVEFORMATEX *format, const uint8_t *src, uint32_t frames)
{
    const bool stereo = format->nChannels == 2;
    for (uint32_t i = 0; i < frames; ++i)
    {
        int32_t l, r;
        if (format->wBitsPerSample == 8)
        {
            l = (int32_t(src[0]) - 128) * 256;
            r = stereo ? (int32_t(src[1]) - 128) * 256 : l;
            src += stereo ? 2 : 1;
        }
        else
        {
            l = Load16(src);
            r = stereo ? Load16(src + 2) : l;
            src += stereo ? 4 : 2;
        }
        out[2 * i] = int16_t(l);
        out[2 * i + 1] = int16_t(r);
    }
    // One frame beyond the last, so that interpolation may read it.
    out[2 * frames] = frames ? out[2 * frames - 2] : 0;
    out[2 * frames + 1] = frames ? out[2 * frames - 1] : 0;
}

void Average(int16_t *out, const int16_t *in, uint32_t count, uint32_t shift)
{
    const uint32_t n = 1u << shift;
    for (uint32_t j = 0; j < count; ++j)
        for (int c = 0; c < 2; ++c)
        {
            int32_t sum = 0;
            for (uint32_t k = 0; k < n; ++k)
                sum += in[2 * (j * n + k) + c];
            out[2 * j + c] = int16_t(sum >> shift);
        }
}

// Ramps 2^shift output frames from each input frame toward the next one.
void Ramp(int16_t *out, const int16_t *in, uint32_t count, uint32_t shift)
{
    const uint32_t n = 1u << shift;
    int32_t d[2] = {0, 0};
    uint32_t i = 0, o = 0;
    while (count - o >= n)
    {
        const bool last = count - o == n;
        for (int c = 0; c < 2; ++c)
        {
            if (last)
                continue; // the group that fills the output keeps the previous increments
            const int32_t diff = int32_t(in[2 * (i + 1) + c]) - in[2 * i + c];
            d[c] = diff >> shift;
            if (d[c] < 0)
                d[c] += (diff >> (shift - 1)) & 1;
        }
        for (int c = 0; c < 2; ++c)
        {
            int32_t v = in[2 * i + c];
            for (uint32_t k = 0; k < n; ++k)
            {
                out[2 * (o + k) + c] = int16_t(v);
                v = Clamp16(v + d[c]);
            }
        }
        o += n;
        ++i;
    }
    for (; o < count; ++o)
    {
        out[2 * o] = in[2 * i];
        out[2 * o + 1] = in[2 * i + 1];
    }
}

void Interpolate(int16_t *out, const int16_t *in, uint32_t count, uint32_t srcFrames)
{
    const uint64_t step = uint64_t(srcFrames) * 65536u / count;
    uint64_t p = 0;
    for (uint32_t j = 0; j < count; ++j, p += step)
    {
        const uint32_t i = uint32_t(p >> 16), f = uint32_t(p & 0xFFFF);
        for (int c = 0; c < 2; ++c)
        {
            const int32_t s = in[2 * i + c];
            out[2 * j + c] = f == 0 ? int16_t(s) : int16_t(s + (((in[2 * (i + 1) + c] - s) * int32_t(f >> 4)) >> 12));
        }
    }
}

void Narrow(uint8_t *dst, const WAVEFORMATEX *format, const int16_t *in, uint32_t count)
{
    const bool stereo = format->nChannels == 2;
    for (uint32_t j = 0; j < count; ++j)
    {
        const int32_t l = in[2 * j], r = in[2 * j + 1];
        if (format->wBitsPerSample == 8)
        {
            if (stereo)
            {
                *dst++ = uint8_t((l >> 8) + 128);
                *dst++ = uint8_t((r >> 8) + 128);
            }
            else
                *dst++ = uint8_t(((l + r) >> 9) + 128);
        }
        else if (stereo)
        {
            Store16(dst, l);
            Store16(dst + 2, r);
            dst += 4;
        }
        else
        {
            Store16(dst, (l + r) >> 1);
            dst += 2;
        }
    }
}

// --- mixing ---------------------------------------------------------------

void Mix8(uint8_t *dst, const uint8_t *src, uint32_t samples, const int32_t *factors, uint32_t lanes)
{
    for (uint32_t i = 0; i < samples; ++i)
        dst[i] = uint8_t(std::clamp(int32_t(dst[i]) + (((int32_t(src[i]) - 128) * factors[i % lanes]) >> 16), 0, 255));
}

// The scalar rule from sample first onward; lanes alternate the factors.
void Mix16Scalar(uint8_t *dst, const uint8_t *src, uint32_t first, uint32_t samples, const int32_t *factors,
                 uint32_t lanes)
{
    for (uint32_t i = first; i < samples; ++i)
    {
        const int32_t s = Load16(src + 2 * i);
        Store16(dst + 2 * i, Clamp16(Load16(dst + 2 * i) + ((s * (factors[i % lanes] >> 1)) >> 15)));
    }
}

void Add16Scalar(uint8_t *dst, const uint8_t *src, uint32_t first, uint32_t samples)
{
    for (uint32_t i = first; i < samples; ++i)
        Store16(dst + 2 * i, Clamp16(Load16(dst + 2 * i) + Load16(src + 2 * i)));
}

__m64 __attribute__((target("mmx"))) LoadMmx(const uint8_t *p)
{
    __m64 v;
    std::memcpy(&v, p, 8);
    return v;
}

// Eight samples a step: d = sat(d + sat(4 * ((s * (factor >> 2)) >> 16))),
// or with unity factors d = sat(d + s).  Returns the samples done.
uint32_t __attribute__((target("mmx"))) Mix16Mmx(uint8_t *dst, const uint8_t *src, uint32_t samples,
                                                 const int32_t *factors, uint32_t lanes, bool unity)
{
    const int16_t f0 = int16_t(factors[0] >> 2), f1 = int16_t(factors[lanes - 1] >> 2);
    const __m64 factor = _mm_set_pi16(f1, f0, f1, f0);
    const uint32_t done = samples & ~7u;
    for (uint32_t i = 0; i < done; i += 8)
    {
        uint8_t *d = dst + 2 * i;
        const uint8_t *s = src + 2 * i;
        for (int half = 0; half < 2; ++half)
        {
            __m64 v = LoadMmx(s + 8 * half);
            if (!unity)
            {
                v = _mm_mulhi_pi16(v, factor);
                v = _mm_adds_pi16(v, v);
                v = _mm_adds_pi16(v, v);
            }
            const __m64 sum = _mm_adds_pi16(LoadMmx(d + 8 * half), v);
            std::memcpy(d + 8 * half, &sum, 8);
        }
    }
    _mm_empty();
    return done;
}

} // namespace

NSL_API uint32_t nglWaveFrameCount(const WAVEFORMATEX *dstFormat, const WAVEFORMATEX *srcFormat, uint32_t count,
                                   int32_t direction)
{
    const uint64_t srcRate = srcFormat->nSamplesPerSec, dstRate = dstFormat->nSamplesPerSec;
    uint64_t frames;
    if (direction == 0)
    {
        if (dstRate == 0)
            return 0;
        frames = (uint64_t(count) * srcRate + dstRate - 1) / dstRate;
    }
    else
    {
        if (srcRate == 0)
            return 0;
        frames = uint64_t(count) * dstRate / srcRate;
    }
    if (count != 0 && frames == 0)
        frames = 1;
    return uint32_t(frames);
}

NSL_API int32_t nglConvertWave(const WAVEFORMATEX *dstFormat, void *dst, const WAVEFORMATEX *srcFormat,
                               const void *src, uint32_t count)
{
    if (!Supported(dstFormat) || !Supported(srcFormat) || dstFormat->nSamplesPerSec == 0 ||
        srcFormat->nSamplesPerSec == 0)
        return kInvalid;
    if (count == 0)
        return kOk;
    assert(dst != nullptr && src != nullptr);
    const uint32_t srcRate = srcFormat->nSamplesPerSec, dstRate = dstFormat->nSamplesPerSec;
    const uint32_t srcFrames = nglWaveFrameCount(dstFormat, srcFormat, count, 0);
    if (dstFormat->nChannels == srcFormat->nChannels && dstFormat->wBitsPerSample == srcFormat->wBitsPerSample &&
        srcRate == dstRate)
    {
        std::memcpy(dst, src, size_t(count) * FrameBytes(dstFormat));
        return kOk;
    }
    auto *wide = static_cast<int16_t *>(nslHeapAllocate(nullptr, uint32_t(uint64_t(srcFrames) * 4 + 16), 0));
    if (wide == nullptr)
        return kNoMemory;
    Widen(wide, srcFormat, static_cast<const uint8_t *>(src), srcFrames);
    const int16_t *frames = wide;
    int16_t *resampled = nullptr;
    if (srcRate != dstRate)
    {
        resampled = static_cast<int16_t *>(nslHeapAllocate(nullptr, uint32_t(uint64_t(count) * 4 + 16), 0));
        if (resampled == nullptr)
        {
            nslHeapFree(nullptr, wide, 0);
            return kNoMemory;
        }
        uint32_t shift;
        if (PowerOfTwoRatio(srcRate, dstRate, &shift))
            Average(resampled, wide, count, shift);
        else if (PowerOfTwoRatio(dstRate, srcRate, &shift))
            Ramp(resampled, wide, count, shift);
        else
            Interpolate(resampled, wide, count, srcFrames);
        frames = resampled;
    }
    Narrow(static_cast<uint8_t *>(dst), dstFormat, frames, count);
    nslHeapFree(nullptr, resampled, 0);
    nslHeapFree(nullptr, wide, 0);
    return kOk;
}

NSL_API int32_t nglMixWave(const WAVEFORMATEX *format, void *dst, const void *src, const float *volumes,
                           uint32_t count)
{
    if (!Supported(format))
        return kInvalid;
    const uint32_t lanes = format->nChannels;
    int32_t factors[2] = {VolumeFactor(volumes[0]), 0};
    if (lanes == 2)
        factors[1] = VolumeFactor(volumes[1]);
    if (count == 0 || (factors[0] == 0 && factors[1] == 0))
        return kOk;
    assert(dst != nullptr && src != nullptr);
    auto *d = static_cast<uint8_t *>(dst);
    const auto *s = static_cast<const uint8_t *>(src);
    const uint32_t samples = count * lanes;
    if (format->wBitsPerSample == 8)
    {
        Mix8(d, s, samples, factors, lanes);
        return kOk;
    }
    const bool mmx = (nglGetProcessorType() & NSL_PROCESSOR_MMX) != 0;
    const bool unity = lanes == 2 && factors[0] >= 0xFFF0 && factors[1] >= 0xFFF0;
    const uint32_t done = mmx ? Mix16Mmx(d, s, samples, factors, lanes, unity) : 0;
    if (unity)
        Add16Scalar(d, s, done, samples);
    else
        Mix16Scalar(d, s, done, samples, factors, lanes);
    return kOk;
}

NSL_API int32_t nglFillWaveSilence(const WAVEFORMATEX *format, void *buffer, uint32_t count)
{
    if (format == nullptr || !SupportedSampleSize(format))
        return kInvalid;
    std::memset(buffer, format->wBitsPerSample == 8 ? 0x80 : 0, size_t(count) * FrameBytes(format));
    return kOk;
}

NSL_API int32_t nglRemixWave(const WAVEFORMATEX *format, void *dst, const void *src, const float *newVolumes,
                             const float *oldVolumes, uint32_t count)
{
    if (format == nullptr || (format->nChannels != 1 && format->nChannels != 2))
        return kInvalid;
    const uint32_t lanes = format->nChannels;
    float newRounded[2], oldRounded[2], difference[2] = {0, 0};
    bool same = true, exact = true;
    for (uint32_t c = 0; c < lanes; ++c)
    {
        newRounded[c] = RoundedVolume(newVolumes[c]);
        oldRounded[c] = RoundedVolume(oldVolumes[c]);
        same = same && RoundedBits(newVolumes[c]) == RoundedBits(oldVolumes[c]);
        difference[c] = newRounded[c] - oldRounded[c];
        uint32_t bits;
        std::memcpy(&bits, &difference[c], 4);
        exact = exact && (bits & 0xFFFFFu) == 0;
    }
    if (same)
        return kOk;
    if (exact && difference[0] != 0.0f)
        return nglMixWave(format, dst, src, difference, count);
    const float negated[2] = {-oldVolumes[0], lanes == 2 ? -oldVolumes[1] : 0.0f};
    const int32_t result = nglMixWave(format, dst, src, negated, count);
    if (result != kOk)
        return result;
    return nglMixWave(format, dst, src, newVolumes, count);
}
