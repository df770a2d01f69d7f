/*
 * Merges one row of shaded pixel pairs from the span buffer into the target row and the z row.
 * Most write kernels are instances of one row template, which picks the blend formula, the depth
 * rule and the alpha test at compile time; the plain opaque case with depth has its own loop. The
 * edge kernel must run after the write kernel, because it reads the z row to find out whether this
 * primitive's pixels were kept. The index function turns primitive flags into a row of the table,
 * which pairs a write kernel with the walker that prepares the z row it needs.
 */
#include "kernels/ngl_span_write_kernels.h"

#include "kernels/ngl_span_walkers.h"

#include <algorithm>
#include <cstring>
#include <xmmintrin.h>

namespace {

// In the formulas F is the target byte, C the span colour, T the pixel's transmission (255 -
// alpha) and t the primitive's transparency.
enum class Blend
{
    Opaque,      // C
    Transparent, // C + (F - C) x floor(t / 2) / 128
    Alpha,       // min(255, F x T / 256 + C)
    AlphaPlusOne, // min(255, F x (T + 1) / 256 + C)
    AlphaTransparent, // F + (C - F x alpha / 256) x floor((256 - t) / 2) / 128
};

// D is the span pixel's depth and Z the value in the z row.
enum class DepthRule
{
    None,      // always written, depth untouched
    Test,      // written where D < Z, depth too
    TestAlpha, // written where D < Z, depth where the pixel contributes
    Widened,   // written where D is below Z widened by 128 ulps, depth untouched
};

// The two pointers lead into the span buffer, so they hold only while that row is in it; the depth
// is a copy.
struct PixelRef
{
    const uint8_t *transmission;
    const uint8_t *color;
    float depth;
};

PixelRef SpanPixel(const NGL_DRAW_SPAN_STATE *span, int32_t x)
{
    // Record 0 starts at the pair-aligned column, not at spanLeft. With spanLeftEven 10, column 13
    // gives at = 3: record 1, second pixel. x must not lie left of spanLeftEven.
    const int32_t at = x - span->spanLeftEven;
    const NGL_PIXEL_PAIR &pair = span->spanBuffer[at >> 1];
    if ((at & 1) == 0)
        return {pair.transmissionA, pair.colorA, pair.depthA};
    return {pair.transmissionB, pair.colorB, pair.depthB};
}

uint32_t FloatBits(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

// The first column: opaque and alpha-test rows take a column whose edge
// lies at most 1/256 into it; blended rows take the first column only at
// the clip's left edge, so they never blend twice over the pixel that the
// primitive to their left drew.
int32_t FirstColumn(const NGL_DRAW_SPAN_STATE *span, bool blended)
{
    if (!blended)
        return span->spanLeft + (span->spanLeftFraction > 256 ? 1 : 0);
    return span->spanLeft + (span->spanLeftFraction > 0 || span->spanLeft > span->clipLeft ? 1 : 0);
}

// A pixel passes the alpha test when its texture alpha is 128 or more.
bool PassesAlphaTest(const uint8_t *transmission)
{
    // One colour lane with its top bit set rejects the pixel: transmission 127 (alpha 128) passes,
    // 128 fails.
    return ((transmission[0] | transmission[1] | transmission[2]) & 0x80) == 0;
}

bool Contributes(const uint8_t *transmission, const uint8_t *color)
{
    // A pixel that lets everything through and adds no colour leaves no mark, so its depth must
    // not hide what is drawn behind it later. The fourth lane doesn't count.
    for (int k = 0; k < 3; ++k)
        if (transmission[k] < 255 || color[k] > 0)
            return true;
    return false;
}

uint8_t BlendChannel(Blend blend, int32_t f, int32_t c, int32_t transmission, int32_t t)
{
    switch (blend)
    {
    case Blend::Opaque:
        return uint8_t(c);
    case Blend::Transparent:
        // With F 200, C 100 and t 128 the result is 100 + (100 x 64 >> 7) = 150. t 256 gives
        // exactly F, and the lowest bit of t is lost.
        return uint8_t(c + (((f - c) * (t >> 1)) >> 7));
    case Blend::Alpha:
        return uint8_t(std::min(255, ((f * transmission) >> 8) + c));
    case Blend::AlphaPlusOne:
        // The + 1 keeps the target intact under a fully transmitting pixel: 200 x 256 >> 8 is 200,
        // where Alpha's 200 x 255 >> 8 gives 199.
        return uint8_t(std::min(255, ((f * (transmission + 1)) >> 8) + c));
    case Blend::AlphaTransparent: {
        const int32_t alpha = 255 - transmission;
        // With F 200, C 50, transmission 127 and t 0 this is 200 + (50 - 100) = 150; t 128 halves
        // the change to 175. The sum can leave the byte range, hence the clamp.
        return uint8_t(std::clamp(f + (((c - ((f * alpha) >> 8)) * ((256 - t) >> 1)) >> 7), 0, 255));
    }
    }
    return uint8_t(c);
}

template <Blend blend, DepthRule depth, bool alphaTest> void WriteRow(NGL_DRAW_SPAN_STATE *span)
{
    constexpr bool blended = blend != Blend::Opaque;
    const int32_t first = FirstColumn(span, blended);
    // spanRight is inclusive. When the first column was skipped in a one-column row, first exceeds
    // last and nothing is written.
    const int32_t last = span->spanRight;
    uint8_t *target = reinterpret_cast<uint8_t *>(span->targetRow);
    float *z = span->zRow;
    const int32_t t = span->transparency;
    for (int32_t x = first; x <= last; ++x)
    {
        const PixelRef p = SpanPixel(span, x);
        if (depth == DepthRule::Test || depth == DepthRule::TestAlpha)
        {
            // Written as a negated less-than so that a not-a-number depth is rejected too.
            if (!(p.depth < z[x]))
                continue;
        }
        else if (depth == DepthRule::Widened)
        {
            // Bit patterns of non-negative floats sort like their values, so adding 128 moves Z
            // 128 representable steps farther, about 0.000015 at depth 1.0. A surface at the same
            // depth, give or take rounding, still passes. 64 bits keep the addition from
            // overflowing.
            const int64_t widened = int64_t(int32_t(FloatBits(z[x]))) + 128;
            if (!(int64_t(int32_t(FloatBits(p.depth))) < widened))
                continue;
        }
        if (alphaTest && !PassesAlphaTest(p.transmission))
            continue;
        uint8_t *pixel = target + 4 * x;
        if (blend == Blend::Opaque)
            std::memcpy(pixel, p.color, 4);
        else
            for (int k = 0; k < 4; ++k)
                pixel[k] = BlendChannel(blend, pixel[k], p.color[k], p.transmission[k], t);
        // Reached only by pixels that passed both tests, so a rejected texel leaves the old depth
        // in place.
        if (depth == DepthRule::Test || (depth == DepthRule::TestAlpha && Contributes(p.transmission, p.color)))
            z[x] = p.depth;
    }
}

// F' = floor((F x 128 + (C - F) x w) / 128), w of 0..127.
void BlendEdgePixel(uint8_t *pixel, const uint8_t *color, int32_t w)
{
    for (int k = 0; k < 4; ++k)
    {
        const int32_t f = pixel[k];
        // With F 100, C 200 and w 64 this gives (12800 + 6400) >> 7 = 150. A weighted mean of two
        // bytes stays a byte, so no clamp is needed.
        pixel[k] = uint8_t((f * 128 + (int32_t(color[k]) - f) * w) >> 7);
    }
}

} // namespace

void WriteSpanDepth(NGL_DRAW_SPAN_STATE *span)
{
    // The common opaque case, kept a plain loop over the pixel pairs.
    const int32_t first = FirstColumn(span, false);
    const int32_t last = span->spanRight;
    uint32_t *target = span->targetRow;
    float *z = span->zRow;
    const NGL_PIXEL_PAIR *pairs = span->spanBuffer;
    const int32_t even = span->spanLeftEven;
    for (int32_t x = first; x <= last; ++x)
    {
        const NGL_PIXEL_PAIR &pair = pairs[(x - even) >> 1];
        const bool second = ((x - even) & 1) != 0;
        const float d = second ? pair.depthB : pair.depthA;
        if (d < z[x])
        {
            std::memcpy(target + x, second ? pair.colorB : pair.colorA, 4);
            // The depth is stored bit for bit; AntialiasSpanEdges relies on that to recognise
            // pixels this row has won.
            z[x] = d;
        }
    }
}

void WriteSpan(NGL_DRAW_SPAN_STATE *span)
{
    WriteRow<Blend::Opaque, DepthRule::None, false>(span);
}

void WriteSpanAlphaTestDepth(NGL_DRAW_SPAN_STATE *span)
{
    WriteRow<Blend::Opaque, DepthRule::Test, true>(span);
}

void WriteSpanTransparentDepth(NGL_DRAW_SPAN_STATE *span)
{
    WriteRow<Blend::Transparent, DepthRule::Test, false>(span);
}

void WriteSpanTransparent(NGL_DRAW_SPAN_STATE *span)
{
    WriteRow<Blend::Transparent, DepthRule::None, false>(span);
}

void WriteSpanAlphaTestTransparentDepth(NGL_DRAW_SPAN_STATE *span)
{
    WriteRow<Blend::Transparent, DepthRule::Test, true>(span);
}

void WriteSpanAlphaDepth(NGL_DRAW_SPAN_STATE *span)
{
    WriteRow<Blend::Alpha, DepthRule::TestAlpha, false>(span);
}

// Leaves the z row alone, which is why the table can pair it with the default walker even where
// the z-buffer must be kept.
void WriteSpanAlphaDepthNoWrite(NGL_DRAW_SPAN_STATE *span)
{
    WriteRow<Blend::Alpha, DepthRule::Widened, false>(span);
}

void WriteSpanAlpha(NGL_DRAW_SPAN_STATE *span)
{
    WriteRow<Blend::AlphaPlusOne, DepthRule::None, false>(span);
}

// There is no variant without depth: for primitives without z the table pairs this kernel with the
// walker that first fills the z row with the far value.
void WriteSpanAlphaTransparentDepth(NGL_DRAW_SPAN_STATE *span)
{
    WriteRow<Blend::AlphaTransparent, DepthRule::TestAlpha, false>(span);
}

void AntialiasSpanEdges(NGL_DRAW_SPAN_STATE *span)
{
    _mm_sfence();
    uint8_t *target = reinterpret_cast<uint8_t *>(span->targetRow);
    const float *z = span->zRow;
    const int32_t left = span->spanLeft, right = span->spanRight;
    // The weight is the covered part of the column in 128ths: a left fraction of 0 gives 127,
    // 16384 gives 95 and 65535 gives 0. On the right the fraction itself is the covered part.
    const int32_t leftWeight = (0xFFFF - span->spanLeftFraction) >> 9;
    const int32_t rightWeight = span->spanRightFraction >> 9;
    if (left + 1 <= right)
    {
        const PixelRef inner = SpanPixel(span, left + 1);
        // Equal bits mean the inner neighbour's depth is the one in the z row, so the primitive is
        // visible there and its edge may be blended. The neighbour's colour is used for the edge
        // pixel.
        if (left >= span->clipLeft && FloatBits(z[left + 1]) == FloatBits(inner.depth))
            BlendEdgePixel(target + 4 * left, inner.color, leftWeight);
        const PixelRef last = SpanPixel(span, right);
        // The right edge pixel lies one column past the span, so the clip test must leave room for
        // right + 1. In a two-column row both ends take their colour from the same pixel.
        if (right < span->clipRight && FloatBits(z[right]) == FloatBits(last.depth))
            BlendEdgePixel(target + 4 * (right + 1), last.color, rightWeight);
        return;
    }
    // One column: the record's farther depth stands for both of its pixels.
    NGL_PIXEL_PAIR &pair = span->spanBuffer[0];
    // Changes the record in the span buffer. Taking the farther depth makes the tests below
    // stricter.
    const float farther = std::max(pair.depthA, pair.depthB);
    pair.depthA = pair.depthB = farther;
    const PixelRef only = SpanPixel(span, left);
    // No inner neighbour exists, so the edge pixel's own z decides. The comparison is strict: if
    // the write kernel already drew this column, its stored depth is not greater and the pixel
    // isn't blended again.
    if (left > span->clipLeft && FloatBits(z[left]) > FloatBits(only.depth))
        BlendEdgePixel(target + 4 * left, only.color, leftWeight);
    if (right < span->clipRight && FloatBits(z[right + 1]) > FloatBits(only.depth))
        BlendEdgePixel(target + 4 * (right + 1), only.color, rightWeight);
}

// The order must match the index bits: 1 alpha test, 2 alpha, 4 transparent, then groups of eight
// for no z-buffer and kept z-buffer. Index 14 (2 + 4 + 8) is the alpha and transparency kernel
// with the depth-clearing walker. Alpha test without alpha repeats the row before it.
const NGL_SPAN_WRITE_ENTRY nglSpanWriteTable[24] = {
    {WriteSpanDepth, NGL_SPAN_WALKER_DEFAULT},
    {WriteSpanDepth, NGL_SPAN_WALKER_DEFAULT},
    {WriteSpanAlphaDepth, NGL_SPAN_WALKER_DEFAULT},
    {WriteSpanAlphaTestDepth, NGL_SPAN_WALKER_DEFAULT},
    {WriteSpanTransparentDepth, NGL_SPAN_WALKER_DEFAULT},
    {WriteSpanTransparentDepth, NGL_SPAN_WALKER_DEFAULT},
    {WriteSpanAlphaTransparentDepth, NGL_SPAN_WALKER_DEFAULT},
    {WriteSpanAlphaTestTransparentDepth, NGL_SPAN_WALKER_DEFAULT},
    // No z-buffer.
    {WriteSpan, NGL_SPAN_WALKER_NO_EDGE},
    {WriteSpan, NGL_SPAN_WALKER_NO_EDGE},
    {WriteSpanAlpha, NGL_SPAN_WALKER_NO_EDGE},
    {WriteSpanAlphaTestDepth, NGL_SPAN_WALKER_CLEAR_DEPTH},
    {WriteSpanTransparent, NGL_SPAN_WALKER_NO_EDGE},
    {WriteSpanTransparent, NGL_SPAN_WALKER_NO_EDGE},
    {WriteSpanAlphaTransparentDepth, NGL_SPAN_WALKER_CLEAR_DEPTH},
    {WriteSpanAlphaTestTransparentDepth, NGL_SPAN_WALKER_CLEAR_DEPTH},
    // Depth tested, the z-buffer kept.
    {WriteSpanDepth, NGL_SPAN_WALKER_KEEP_DEPTH},
    {WriteSpanDepth, NGL_SPAN_WALKER_KEEP_DEPTH},
    {WriteSpanAlphaDepthNoWrite, NGL_SPAN_WALKER_DEFAULT},
    {WriteSpanAlphaTestDepth, NGL_SPAN_WALKER_KEEP_DEPTH},
    {WriteSpanTransparentDepth, NGL_SPAN_WALKER_KEEP_DEPTH},
    {WriteSpanTransparentDepth, NGL_SPAN_WALKER_KEEP_DEPTH},
    {WriteSpanAlphaTransparentDepth, NGL_SPAN_WALKER_KEEP_DEPTH},
    {WriteSpanAlphaTestTransparentDepth, NGL_SPAN_WALKER_KEEP_DEPTH},
};

uint32_t nglSpanWriteIndex(uint32_t primFlags, bool alpha, int32_t transparency)
{
    uint32_t index = 0;
    if ((primFlags & N3D_SURFACE_ALPHA_TEST) != 0)
        index |= NGL_WRITE_INDEX_ALPHA_TEST;
    if (alpha)
        index |= NGL_WRITE_INDEX_ALPHA;
    if (transparency != 0)
        index |= NGL_WRITE_INDEX_TRANSPARENT;
    // No-z wins over keep-z, so the two bits never combine and the index stays within 0 to 23, the
    // table's size. Alpha test and alpha with a kept z-buffer give 1 + 2 + 16 = 19.
    if ((primFlags & NGL_PRIMITIVE_NO_Z) != 0)
        index |= NGL_WRITE_INDEX_NO_Z;
    else if ((primFlags & 0x40000) != 0)
        index |= NGL_WRITE_INDEX_KEEP_Z;
    return index;
}
