// Alpha images: the row operations of nglMakeAlphaImage in integer and SSE
// forms, in-place premultiplication, and nglSplitAlphaImage.
#include "kernels/ngl_alpha_image.h"

#include "base/nsl_processor.h"
#include "kernels/ngl_pixel_word.h"

#include <mmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

// Builds and takes apart 32-bit images with alpha, one row at a time. The joining call picks one
// mode for the whole image, then hands each row to an integer or an SSE routine; the SSE routines
// end by passing the last pixels of the row to the integer ones. Given no colour or no mask, it
// premultiplies the target by its own alpha instead. Splitting is integer only and can divide the
// alpha out again through a reciprocal table. Functions marked with this macro are compiled for
// MMX and SSE whatever the build flags, so they may run only after the processor check.
#define NGL_SSE __attribute__((target("mmx,sse")))

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kUnsupported = 1;

// Copy leaves the colour unscaled and Premultiply takes the mask byte as it is; the other two send
// the mask through MaskMap first. AlphaSource also multiplies in the colour pixel's own alpha when
// that pixel has four bytes.
enum class Mode
{
    Copy,
    Premultiply,
    ScaledMask,
    AlphaSource,
};

// Scale is in sixteenths and applied before the offset, so scale 16 with offset 0 returns the mask
// unchanged in both the integer and the SSE form.
struct MaskMap
{
    int32_t offset;
    int32_t scale;
};

struct Row
{
    uint8_t *target;
    const uint8_t *colour;
    const uint8_t *mask;
    uint32_t colourBytes;
};

// The row offset is computed in 64 bits, so a large image does not overflow a 32-bit product.
uint8_t *RowOf(const NGL_IMAGE_INFO *image, int32_t y)
{
    return image->pixels + int64_t(y) * image->bytesPerLine;
}

// Takes 64 bits because callers pass a mask times an arbitrary 32-bit scale plus an offset, which
// can leave the 32-bit range before clamping.
uint32_t Limit(int64_t v)
{
    return uint32_t(std::clamp<int64_t>(v, 0, 255));
}

// Rounds to nearest, where SseAlpha truncates: mask 101 at scale 8 gives (808 + 8) >> 4 = 51 here
// and 808 >> 4 = 50 there.
uint32_t IntegerAlpha(uint32_t m, const MaskMap &map)
{
    return Limit(((int64_t(m) * map.scale + 8) >> 4) + map.offset);
}

uint32_t SseAlpha(uint32_t m, const MaskMap &map)
{
    return Limit(((int64_t(m) * map.scale) >> 4) + map.offset);
}

// Blue, green and red of p scaled by f, the alpha byte a.
template <class F> uint32_t ScaleColour(const uint8_t *p, uint32_t a, F f)
{
    // Both f's results and a must stay within 0..255, since a larger value would spill into the
    // next channel's byte.
    return f(p[0]) | f(p[1]) << 8 | f(p[2]) << 16 | a << 24;
}

uint32_t Colour(const uint8_t *p, uint32_t a)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | a << 24;
}

uint32_t PremultiplyInteger(const uint8_t *p, uint32_t a)
{
    // Multiplying by 257 and shifting by 16 approximates a rounded division by 255. Colour 1 at
    // alpha 128 gives (32896 + 32768) >> 16 = 1, while the SSE form gives 129 >> 8 = 0.
    return ScaleColour(p, a, [a](uint32_t c) { return (c * a * 257 + 32768) >> 16; });
}

// The integer form of a mode from pixel first on.
void MakeRowInteger(Mode mode, const MaskMap &map, const Row &row, int32_t first, int32_t width)
{
    for (int32_t x = first; x < width; ++x)
    {
        const uint8_t *c = row.colour + x * row.colourBytes;
        const uint32_t m = row.mask[x];
        uint32_t out;
        if (mode == Mode::Copy)
            out = Colour(c, m);
        else
        {
            const uint32_t a = mode == Mode::Premultiply ? m : IntegerAlpha(m, map);
            const bool wholeColour = mode == Mode::AlphaSource && row.colourBytes == 4;
            if (a == 0)
                out = 0;
            else if (a == 255)
                out = wholeColour ? nglLoadPixelWord(c) : Colour(c, 255);
            else if (mode == Mode::Premultiply)
                out = PremultiplyInteger(c, a);
            else
            {
                uint32_t alpha = a;
                if (wholeColour)
                {
                    // Approximates colour alpha * a / 255, so an opaque colour pixel yields a
                    // itself: 255 * 128 = 32640, plus 127, plus 128, shifted by 8, is 128. The
                    // colour channels are scaled by a alone, not by the pixel's own alpha.
                    const uint32_t q = uint32_t(c[3]) * a;
                    alpha = ((q + (q >> 8)) + 128) >> 8;
                }
                out = ScaleColour(c, alpha, [a](uint32_t v) { return (v * a + 128) >> 8; });
            }
        }
        nglStorePixelWord(row.target + 4 * x, out);
    }
}

NGL_SSE __m64 Load64(const void *p)
{
    // Copying through memcpy lets the source address have any alignment.
    __m64 v;
    std::memcpy(&v, p, 8);
    return v;
}

// Two pixels: (c * factor + bias) >> 8 on every byte, factors per pixel.
NGL_SSE __m64 ScalePair(__m64 pixels, uint32_t factor0, uint32_t factor1, __m64 bias)
{
    // Bytes are widened to 16-bit words so the products fit: the largest, 255 * 256 or 255 * 255 +
    // 255, is 65280. The logical shift then leaves at most 255, so the final pack never saturates.
    const __m64 zero = _mm_setzero_si64();
    const __m64 low = _mm_add_pi16(_mm_mullo_pi16(_mm_unpacklo_pi8(pixels, zero), _mm_set1_pi16(int16_t(factor0))), bias);
    const __m64 high =
        _mm_add_pi16(_mm_mullo_pi16(_mm_unpackhi_pi8(pixels, zero), _mm_set1_pi16(int16_t(factor1))), bias);
    return _mm_packs_pu16(_mm_srli_pi16(low, 8), _mm_srli_pi16(high, 8));
}

// Blue, green and red of a pair with the alpha bytes a0 and a1.
NGL_SSE __m64 WithAlphas(__m64 pixels, uint32_t a0, uint32_t a1)
{
    // Drops whatever scaling did to the alpha bytes before inserting the real ones; a0 belongs to
    // the lower-addressed pixel.
    const __m64 colour = _mm_and_si64(pixels, _mm_set1_pi32(0x00FFFFFF));
    return _mm_or_si64(colour, _mm_set_pi32(int32_t(a1 << 24), int32_t(a0 << 24)));
}

// Four pixels of a 32-bit colour row a step; the scaled-mask form streams
// its stores past the cache.  The integer form finishes the row.
NGL_SSE void MakeRowSse(Mode mode, const MaskMap &map, const Row &row, int32_t width)
{
    // With bias 255, factor 255 returns every byte unchanged and factor 0 gives 0, so pixels in a
    // mixed group match the all-opaque and all-zero shortcuts below. Premultiply gets the same
    // effect from factor a + 1, without a bias.
    const __m64 bias = mode == Mode::Premultiply ? _mm_setzero_si64() : _mm_set1_pi16(255);
    const __m64 opaque = _mm_set1_pi32(int32_t(0xFF000000u));
    const int32_t groups = width & ~3;
    for (int32_t x = 0; x < groups; x += 4)
    {
        uint32_t a[4];
        for (int i = 0; i < 4; ++i)
            a[i] = mode == Mode::Premultiply ? row.mask[x + i] : SseAlpha(row.mask[x + i], map);
        const uint8_t *c = row.colour + 4 * x;
        __m64 out[2];
        // Each alpha is at most 255, so an OR of 0 means all four are 0, and an AND of 255 means
        // all four are 255.
        if ((a[0] | a[1] | a[2] | a[3]) == 0)
            out[0] = out[1] = _mm_setzero_si64();
        else if ((a[0] & a[1] & a[2] & a[3]) == 255)
            for (int h = 0; h < 2; ++h)
                out[h] = mode == Mode::AlphaSource ? Load64(c + 8 * h) : _mm_or_si64(Load64(c + 8 * h), opaque);
        else
            for (int h = 0; h < 2; ++h)
            {
                const uint32_t a0 = a[2 * h], a1 = a[2 * h + 1];
                if (mode == Mode::Premultiply)
                    out[h] = WithAlphas(ScalePair(Load64(c + 8 * h), a0 + 1, a1 + 1, bias), a0, a1);
                else if (mode == Mode::ScaledMask)
                    out[h] = WithAlphas(ScalePair(Load64(c + 8 * h), a0, a1, bias), a0, a1);
                else
                    out[h] = ScalePair(Load64(c + 8 * h), a0, a1, bias);
            }
        __m64 *d = reinterpret_cast<__m64 *>(row.target + 4 * x);
        for (int h = 0; h < 2; ++h)
        {
            // Streamed stores are weakly ordered; the fence in EndSse must follow before the
            // pixels are handed on.
            if (mode == Mode::ScaledMask)
                _mm_stream_pi(d + h, out[h]);
            else
                std::memcpy(d + h, &out[h], 8);
        }
    }
    // The last 0 to 3 pixels use the integer rounding, so they can differ by a small step from
    // equal pixels earlier in the row.
    MakeRowInteger(mode, map, row, groups, width);
}

// Called once after the last row. The fence orders the streamed stores before later ones, and the
// MMX state is cleared because it shares registers with x87 floating point.
NGL_SSE void EndSse()
{
    _mm_sfence();
    _mm_empty();
}

// In place, alpha kept, from pixel first on.
void PremultiplyRowInteger(uint8_t *row, int32_t first, int32_t width)
{
    // No branches for alpha 0 or 255 are needed, as the rounding formula already gives 0 and the
    // unchanged colour there.
    for (int32_t x = first; x < width; ++x)
    {
        uint8_t *p = row + 4 * x;
        nglStorePixelWord(p, PremultiplyInteger(p, p[3]));
    }
}

// In place, alpha kept: c' = (c*(a+1)) >> 8 four pixels a step, the rest of
// the row by the integer form.
NGL_SSE void PremultiplyRowSse(uint8_t *row, int32_t width)
{
    // The loop advances by pairs yet stops at a multiple of four; stopping at a multiple of two
    // would change the rounding of some pixels near the row's end.
    const int32_t groups = width & ~3;
    for (int32_t x = 0; x < groups; x += 2)
    {
        uint8_t *p = row + 4 * x;
        const uint32_t a0 = p[3], a1 = p[7];
        const __m64 out = WithAlphas(ScalePair(Load64(p), a0 + 1, a1 + 1, _mm_setzero_si64()), a0, a1);
        std::memcpy(p, &out, 8);
    }
    PremultiplyRowInteger(row, groups, width);
}

// The format stays the same afterwards, so nothing marks the image as done and a second call
// scales the colour again.
int32_t PremultiplyInPlace(NGL_IMAGE_INFO *target)
{
    if (target->bitsPerPixel != 32 || target->format != NGL_ALPHA_IMAGE_FORMAT)
        return kUnsupported;
    const bool sse = (nglGetProcessorType() & NSL_PROCESSOR_SSE) != 0;
    for (int32_t y = 0; y < target->height; ++y)
    {
        uint8_t *row = RowOf(target, y);
        if (sse)
            PremultiplyRowSse(row, target->width);
        else
            PremultiplyRowInteger(row, 0, target->width);
    }
    if (sse)
        EndSse();
    return kOk;
}

// Entry 0 stays 0 to avoid dividing by zero; the split handles alpha 0 separately.
constexpr std::array<uint32_t, 256> MakeReciprocals()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 1; i < 256; ++i)
        table[i] = (1u << 24) / i;
    return table;
}

// Used as (c * entry) >> 16, about c * 256 / alpha. Colour 64 at alpha 128 gives 64 * 131072 >> 16
// = 128; colour 128 at alpha 128 gives 256, which is why the caller caps at 255.
constexpr std::array<uint32_t, 256> kReciprocal = MakeReciprocals();

bool SameSize(const NGL_IMAGE_INFO *a, const NGL_IMAGE_INFO *b)
{
    return a->width == b->width && a->height == b->height;
}

} // namespace

NSL_API int32_t nglMakeAlphaImage(NGL_IMAGE_INFO *target, const NGL_IMAGE_INFO *colour, const NGL_IMAGE_INFO *mask,
                                  uint32_t flags, int32_t offset, int32_t scale)
{
    if (target == nullptr)
        return kUnsupported;
    if (colour == nullptr || mask == nullptr)
        return PremultiplyInPlace(target);
    const int32_t width = std::min({target->width, colour->width, mask->width});
    const int32_t height = std::min({target->height, colour->height, mask->height});
    // Depths are checked before the format is written, so a rejected call leaves the target
    // untouched.
    if (target->bitsPerPixel != 32 || mask->bitsPerPixel != 8 ||
        (colour->bitsPerPixel != 24 && colour->bitsPerPixel != 32))
        return kUnsupported;
    target->format = NGL_ALPHA_IMAGE_FORMAT;

    const MaskMap map{(flags & NGL_ALPHA_OFFSET) ? offset : 0, (flags & NGL_ALPHA_SCALE) ? scale : 16};
    Mode mode = Mode::Copy;
    if (colour->format & NGL_FORMAT_FLAG_ALPHA)
        mode = Mode::AlphaSource;
    else if (flags & (NGL_ALPHA_OFFSET | NGL_ALPHA_SCALE))
        mode = Mode::ScaledMask;
    else if (flags & NGL_ALPHA_PREMULTIPLY)
        mode = Mode::Premultiply;
    const uint32_t colourBytes = colour->bitsPerPixel / 8;
    // The SSE loop loads two 4-byte pixels at a time, so 24-bit colour takes the integer path, as
    // does Copy.
    const bool sse = mode != Mode::Copy && colourBytes == 4 && (nglGetProcessorType() & NSL_PROCESSOR_SSE) != 0;

    for (int32_t y = 0; y < height; ++y)
    {
        const Row row{RowOf(target, y), RowOf(colour, y), RowOf(mask, y), colourBytes};
        if (sse)
            MakeRowSse(mode, map, row, width);
        else
            MakeRowInteger(mode, map, row, 0, width);
    }
    if (sse)
        EndSse();
    return kOk;
}

NSL_API int32_t nglSplitAlphaImage(NGL_IMAGE_INFO *colour, NGL_IMAGE_INFO *mask, const NGL_IMAGE_INFO *source,
                                   uint32_t flags)
{
    if (source == nullptr || source->bitsPerPixel != 32)
        return kUnsupported;
    // An empty source succeeds before the mask and colour images are examined.
    if (source->width <= 0 || source->height <= 0)
        return kOk;
    if (mask != nullptr && (mask->bitsPerPixel != 8 || !SameSize(mask, source)))
        return kUnsupported;
    if (colour != nullptr && ((colour->bitsPerPixel != 24 && colour->bitsPerPixel != 32) || !SameSize(colour, source)))
        return kUnsupported;

    const bool unpremultiply = colour != nullptr && (flags & NGL_ALPHA_UNPREMULTIPLY) != 0;
    // A colour image over the source's own pixels keeps its pixels of alpha
    // 0 and 255 as they are; a separate one receives the source colour at
    // 255 and black at 0.
    const bool inPlace = colour != nullptr && colour->pixels == source->pixels;
    const uint32_t colourBytes = colour != nullptr ? colour->bitsPerPixel / 8 : 0;
    for (int32_t y = 0; y < source->height; ++y)
    {
        const uint8_t *s = RowOf(source, y);
        uint8_t *m = mask != nullptr ? RowOf(mask, y) : nullptr;
        uint8_t *c = colour != nullptr ? RowOf(colour, y) : nullptr;
        for (int32_t x = 0; x < source->width; ++x, s += 4)
        {
            // Alpha is read before any colour is written, and only three bytes are written per
            // pixel, so a 32-bit colour image sharing the source's pixels keeps its alpha.
            const uint32_t a = s[3];
            if (m != nullptr)
                m[x] = uint8_t(a);
            if (c == nullptr)
                continue;
            uint8_t *d = c + x * colourBytes;
            if (!unpremultiply || a == 255)
            {
                // The destination may be the source pixel itself or overlap it, hence memmove
                // rather than memcpy.
                if (!unpremultiply || !inPlace)
                    std::memmove(d, s, 3);
            }
            else if (a == 0)
            {
                if (!inPlace)
                    std::memset(d, 0, 3);
            }
            else
                for (int i = 0; i < 3; ++i)
                    d[i] = uint8_t(std::min<uint64_t>(255, (uint64_t(s[i]) * kReciprocal[a]) >> 16));
        }
    }
    return kOk;
}
