/*
 * Paints pixels a row at a time through a chain of function pointers chosen once per draw.
 * SetTarget must come before Setup, which reads the target layout, picks the routines and clears
 * the span source; a solid, gradation or sampler source is therefore chosen after Setup.
 * PaintSourceRow and PaintSpanRow then bring the row into scratch words and hand it to RunStages,
 * which converts, applies, blends and writes back, while PaintPlainRow blends straight from image
 * to image. The stages share 32-bit words with blue in the low byte and alpha in the high byte,
 * and most blends expect premultiplied colour.
 */
#include "common/kovaragl/kgl_paint_pipeline.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_paint_param.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace KovaraGL {

namespace {

// Channel k counts from the low byte: 0 blue, 1 green, 2 red, 3 alpha.
inline uint32_t Ch(uint32_t p, int k)
{
    return (p >> (8 * k)) & 0xFF;
}

// Nothing is masked here, so each argument must be at most 255; a larger one would spill into the
// next channel.
inline uint32_t Word(uint32_t b, uint32_t g, uint32_t r, uint32_t a)
{
    return b | (g << 8) | (r << 16) | (a << 24);
}

inline uint32_t Min255(uint32_t v)
{
    return v > 255 ? 255 : v;
}

// Two 9-bit lanes (bits 0-8 and 16-24) saturated to 8 bits.
inline uint32_t SaturateLanes(uint32_t v)
{
    // A lane that overflowed has its bit 8 set, and 0x100 - 0x001 = 0xFF then fills its low byte.
    // For example 0x120 becomes 0xFF, while 0x80 has no such bit and passes unchanged. Each lane
    // subtracts from its own bit, so no borrow crosses over.
    uint32_t over = v & 0x01000100u;
    return (v | (over - (over >> 8))) & 0x00FF00FFu;
}

// Every channel times m >> 8 (m at most 256), two channels per multiply.
inline uint32_t ScaleChannels(uint32_t p, uint32_t m)
{
    // With m at most 256 a product is at most 255 * 256 = 65280, which fits its 16-bit lane. Red
    // and blue are shifted down after the multiply; alpha and green are shifted down before it, so
    // their high bytes land in place without a second shift.
    return ((((p & 0x00FF00FFu) * m) >> 8) & 0x00FF00FFu) | ((((p >> 8) & 0x00FF00FFu) * m) & 0xFF00FF00u);
}

// ((c0 (256 - w)) >> 8) + ((c1 w) >> 8) per channel, w 0..255.
inline uint32_t Interpolate(uint32_t c0, uint32_t c1, uint32_t w)
{
    // The two weights add up to 256, so the sum stays within 255 and cannot carry into the next
    // channel. Both halves truncate: 255 mixed with 255 at w = 128 gives 127 + 127 = 254. At w = 0
    // the result is exactly c0.
    return ScaleChannels(c0, 256 - w) + ScaleChannels(c1, w);
}

// Premultiplied source-over (R, G, B: s + d (256 - As) >> 8 saturated; A:
// 255 - (255 - Ad)(256 - As) >> 8), inlined for the blend rows.  Green and
// the inverted destination alpha share one multiply.
inline uint32_t Over(uint32_t d, uint32_t s)
{
    // k runs from 1 to 256. A source alpha of 0 gives 256 and leaves the destination whole; 255
    // gives 1, which shifts every destination channel down to 0.
    const uint32_t k = 256 - (s >> 24);
    const uint32_t rb = SaturateLanes((s & 0x00FF00FFu) + ((((d & 0x00FF00FFu) * k) >> 8) & 0x00FF00FFu));
    // The low lane holds green and the high lane 255 - Ad. With Ad = 0 and As = 128 the high lane
    // becomes 255 * 128 >> 8 = 127, so the new alpha is 128; an opaque destination has 0 there and
    // stays at 255.
    const uint32_t ga = ((((d ^ 0xFF000000u) >> 8) & 0x00FF00FFu) * k) >> 8;
    const uint32_t g = Min255(Ch(s, 1) + (ga & 0xFF));
    return rb | (g << 8) | ((255 - ((ga >> 16) & 0xFF)) << 24);
}

// Each channel through a 256-byte table.
inline uint32_t Table4(uint32_t p, const uint8_t *pTable)
{
    return Word(pTable[Ch(p, 0)], pTable[Ch(p, 1)], pTable[Ch(p, 2)], pTable[Ch(p, 3)]);
}

// A value times 65536 as a 16.16 word: truncated, clamped to the 32-bit
// range, 0 for NaN (a collapsed or absurd mapping samples one texel instead
// of an undefined conversion).
int32_t ToFixedTruncated(double v)
{
    double f = v * 65536.0;
    // Only NaN differs from itself. This test and the range tests must come before the cast,
    // because converting an out-of-range double to an integer is undefined in C++.
    if (!(f == f))
        return 0;
    if (f >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (f <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return (int32_t)f;
}

// Nearest 16.16 value in the current rounding mode, in 64 bits and bounded
// by 2^40 (far beyond any table), so that stepping along a row cannot wrap.
int64_t ToFixedNearest(double v)
{
    // 2^40 in 16.16 is table position 2^24. Even a step of that size taken 2^22 times adds up to
    // 2^62, which a signed 64-bit value still holds.
    const double limit = 1099511627776.0;
    double f = v * 65536.0;
    if (!(f == f))
        return 0;
    if (f >= limit)
        return (int64_t)limit;
    if (f <= -limit)
        return -(int64_t)limit;
    return (int64_t)std::llrint(f);
}

// Reciprocals for BlendDiv: 16384 / (255 - s), used as d * q >> 6, which comes to about d * 256 /
// (255 - s). Source 0 gives q = 64 and leaves d as it is. The largest product, 255 * 16384, fits
// easily in 32 bits.
struct DivTable
{
    uint32_t q[256];
    DivTable()
    {
        for (uint32_t s = 0; s < 255; ++s)
            q[s] = 16384 / (255 - s);
        // Entry 255 would divide by zero, so it takes the same value as entry 254.
        q[255] = 16384;
    }
};

// Filled by its constructor during static initialisation and only read afterwards, so rows can
// share it without locking. Painting must not start from another file's static constructors, where
// the table may still be all zero.
const DivTable g_divTable;

// ---- apply stages ----------------------------------------------------------

void ApplyColorAdd(const KGLPaintPipeline &pipe, uint32_t *p, uint32_t n)
{
    const uint32_t c = pipe.m_colorParam;
    for (uint32_t j = 0; j < n; ++j)
    {
        // The added colour is weighted by the pixel's own alpha plus one, which keeps the sum in
        // premultiplied terms. Alpha 255 adds the full colour, alpha 127 adds 100 * 128 >> 8 = 50
        // of a 100, and alpha 0 adds nothing because c >> 8 is 0.
        uint32_t s = p[j], a1 = Ch(s, 3) + 1;
        uint32_t rb = SaturateLanes((s & 0x00FF00FFu) + ((((c & 0x00FF00FFu) * a1) >> 8) & 0x00FF00FFu));
        uint32_t g = Min255(Ch(s, 1) + ((Ch(c, 1) * a1) >> 8));
        p[j] = (s & 0xFF000000u) | rb | (g << 8);
    }
}

void ApplyColorMul(const KGLPaintPipeline &pipe, uint32_t *p, uint32_t n)
{
    const uint32_t c = pipe.m_colorParam;
    // Adding one makes a factor of 255 exact: 256 >> 8 leaves the channel unchanged. A factor of
    // 127 halves it, so 200 becomes 200 * 128 >> 8 = 100. Alpha is scaled by its own factor too.
    const uint32_t m0 = Ch(c, 0) + 1, m1 = Ch(c, 1) + 1, m2 = Ch(c, 2) + 1, m3 = Ch(c, 3) + 1;
    for (uint32_t j = 0; j < n; ++j)
    {
        uint32_t s = p[j];
        p[j] = Word((Ch(s, 0) * m0) >> 8, (Ch(s, 1) * m1) >> 8, (Ch(s, 2) * m2) >> 8, (Ch(s, 3) * m3) >> 8);
    }
}

// The colour times its own alpha: the premultiplying converter, in place.
void ApplyAlphaMul(const KGLPaintPipeline &, uint32_t *p, uint32_t n)
{
    // The converter is looked up on the first call and kept for later ones. The arguments are the
    // target format first, then the source, in the same order as in Setup.
    static const KGLPixelConverter premultiply =
        kglGetPixelConverter(formatARGB, formatARGB | formatFlagNoProductOfAlpha);
    premultiply(p, p, n);
}

void ApplyColorMask(const KGLPaintPipeline &pipe, uint32_t *p, uint32_t n)
{
    // The top byte is left out on both sides, so a pixel matches whatever its alpha. A match
    // becomes the word 0, which the source-over blends skip entirely.
    const uint32_t key = pipe.m_colorParam & 0x00FFFFFFu;
    for (uint32_t j = 0; j < n; ++j)
        if ((p[j] & 0x00FFFFFFu) == key)
            p[j] = 0;
}

void ApplyPalette(const KGLPaintPipeline &pipe, uint32_t *p, uint32_t n)
{
    // The pixel is still an index at this point and sits in the low byte; the upper bytes are
    // ignored. Setup puts this stage first because the other stages need real colours.
    for (uint32_t j = 0; j < n; ++j)
        p[j] = pipe.m_palette[p[j] & 0xFF];
}

void ApplyScale(const KGLPaintPipeline &pipe, uint32_t *p, uint32_t n)
{
    // Alpha shrinks together with the colours, so a premultiplied pixel stays premultiplied. Setup
    // uses this stage to give transparency to blend functions that have no transparent version of
    // their own.
    for (uint32_t j = 0; j < n; ++j)
        p[j] = Table4(p[j], pipe.m_tableK);
}

// ---- blend functions -------------------------------------------------------

void BlendAdd(const KGLPaintPipeline &, uint32_t *d, float *, const uint32_t *s, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
        d[j] = kglAddColorSaturated(d[j], s[j]);
}

void BlendSub(const KGLPaintPipeline &, uint32_t *d, float *, const uint32_t *s, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
    {
        uint32_t dp = d[j], sp = s[j];
        // A guard bit is set above each lane before subtracting, and it survives only if the lane
        // did not go below zero. For 80 - 50 it stays and 30 is kept; for 50 - 80 it is borrowed
        // away, the mask for that lane becomes 0 and so does the result.
        uint32_t diff = ((dp & 0x00FF00FFu) | 0x01000100u) - (sp & 0x00FF00FFu);
        uint32_t keep = diff & 0x01000100u;
        uint32_t rb = diff & (keep - (keep >> 8)) & 0x00FF00FFu;
        uint32_t g = Ch(dp, 1) > Ch(sp, 1) ? Ch(dp, 1) - Ch(sp, 1) : 0;
        d[j] = (dp & 0xFF000000u) | rb | (g << 8);
    }
}

void BlendMul(const KGLPaintPipeline &, uint32_t *d, float *, const uint32_t *s, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
    {
        uint32_t dp = d[j], sp = s[j];
        // The source plus one makes white neutral and black give 0. The destination keeps its
        // alpha.
        d[j] = Word((Ch(dp, 0) * (Ch(sp, 0) + 1)) >> 8, (Ch(dp, 1) * (Ch(sp, 1) + 1)) >> 8,
                    (Ch(dp, 2) * (Ch(sp, 2) + 1)) >> 8, Ch(dp, 3));
    }
}

void BlendDiv(const KGLPaintPipeline &, uint32_t *d, float *, const uint32_t *s, uint32_t n)
{
    const uint32_t *q = g_divTable.q;
    for (uint32_t j = 0; j < n; ++j)
    {
        uint32_t dp = d[j], sp = s[j];
        // For d = 100 and s = 155, q is 16384 / 100 = 163 and 100 * 163 >> 6 = 254. Larger
        // quotients are cut to 255 before Word, which would otherwise let them run into the next
        // channel.
        d[j] = Word(Min255((Ch(dp, 0) * q[Ch(sp, 0)]) >> 6), Min255((Ch(dp, 1) * q[Ch(sp, 1)]) >> 6),
                    Min255((Ch(dp, 2) * q[Ch(sp, 2)]) >> 6), Ch(dp, 3));
    }
}

template <bool isMax> void BlendMinMax(const KGLPaintPipeline &, uint32_t *d, float *, const uint32_t *s, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
    {
        uint32_t dp = d[j], sp = s[j], r = 0;
        for (int k = 0; k < 4; ++k)
        {
            // Alpha is compared like the colours here, so this blend can change the destination's
            // alpha, unlike the subtracting, multiplying and dividing ones.
            uint32_t a = Ch(dp, k), b = Ch(sp, k);
            r |= (isMax ? (a > b ? a : b) : (a < b ? a : b)) << (8 * k);
        }
        d[j] = r;
    }
}

void BlendScreen(const KGLPaintPipeline &, uint32_t *d, float *, const uint32_t *s, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
    {
        // The 256 - s factor makes black exactly neutral: 256 * (255 - d) >> 8 gives back 255 - d.
        // White leaves 0 to subtract, so the result is 255. In between, d = 100 and s = 128 give
        // 255 - (128 * 155 >> 8) = 178.
        uint32_t dp = d[j], sp = s[j], r = dp & 0xFF000000u;
        for (int k = 0; k < 3; ++k)
            r |= (255 - (((256 - Ch(sp, k)) * (255 - Ch(dp, k))) >> 8)) << (8 * k);
        d[j] = r;
    }
}

void BlendMove(const KGLPaintPipeline &, uint32_t *d, float *, const uint32_t *s, uint32_t n)
{
    // PaintPlainRow passes image memory directly, so source and destination may overlap when an
    // image is moved within itself; memmove allows that where memcpy would not.
    std::memmove(d, s, 4 * (size_t)n);
}

void BlendMoveTransparent(const KGLPaintPipeline &pipe, uint32_t *d, float *, const uint32_t *s, uint32_t n)
{
    const uint8_t *k = pipe.m_tableK, *t = pipe.m_tableT;
    for (uint32_t j = 0; j < n; ++j)
    {
        uint32_t dp = d[j], sp = s[j];
        // The weights behind the two tables add up to 256, so each sum is at most 255 and Word
        // receives valid channels. At transparency 64, source 200 over destination 100 gives 150 +
        // 25 = 175.
        d[j] = Word(k[Ch(sp, 0)] + t[Ch(dp, 0)], k[Ch(sp, 1)] + t[Ch(dp, 1)], k[Ch(sp, 2)] + t[Ch(dp, 2)],
                    k[Ch(sp, 3)] + t[Ch(dp, 3)]);
    }
}

void BlendMultipleByAlpha(const KGLPaintPipeline &, uint32_t *d, float *, const uint32_t *s, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
    {
        // The destination is kept in proportion to the source alpha, the reverse of source-over.
        // Alpha 255 keeps it whole and adds the source, while alpha 0 replaces it. Source 30 with
        // alpha 127 over destination 100 gives 30 + 50 = 80.
        uint32_t dp = d[j], sp = s[j], a1 = Ch(sp, 3) + 1;
        uint32_t rb = SaturateLanes((sp & 0x00FF00FFu) + ((((dp & 0x00FF00FFu) * a1) >> 8) & 0x00FF00FFu));
        uint32_t g = Min255(Ch(sp, 1) + ((Ch(dp, 1) * a1) >> 8));
        d[j] = rb | (g << 8) | (((Ch(dp, 3) * a1) >> 8) << 24);
    }
}

void BlendDstAlphaMask(const KGLPaintPipeline &, uint32_t *d, float *, const uint32_t *s, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
    {
        uint32_t dp = d[j], ad = Ch(dp, 3);
        if (ad == 0)
            continue;
        // The source is first reduced to the destination's coverage, then blended over it. The
        // stored alpha is put back afterwards, so painting changes colours inside the existing
        // shape without extending it.
        uint32_t sp = ScaleChannels(s[j], ad + 1);
        if (sp == 0)
            continue;
        d[j] = (Over(dp, sp) & 0x00FFFFFFu) | (dp & 0xFF000000u);
    }
}

// ---- default blends --------------------------------------------------------

void BlendOpaque(const KGLPaintPipeline &, uint32_t *d, float *, const uint32_t *s, uint32_t n)
{
    // The source format has no alpha here, so its top byte means nothing and is forced to 255.
    for (uint32_t j = 0; j < n; ++j)
        d[j] = s[j] | 0xFF000000u;
}

void BlendOpaqueTransparent(const KGLPaintPipeline &pipe, uint32_t *d, float *, const uint32_t *s, uint32_t n)
{
    const uint8_t *k = pipe.m_tableK, *t = pipe.m_tableT;
    for (uint32_t j = 0; j < n; ++j)
    {
        uint32_t dp = d[j], sp = s[j];
        // Alpha shrinks the uncovered part of the destination instead of mixing with the source's
        // top byte. At transparency 64 an empty destination ends with 255 - (255 * 64 >> 8) = 192,
        // and an opaque one stays at 255.
        d[j] = Word(k[Ch(sp, 0)] + t[Ch(dp, 0)], k[Ch(sp, 1)] + t[Ch(dp, 1)], k[Ch(sp, 2)] + t[Ch(dp, 2)],
                    255 - t[255 - Ch(dp, 3)]);
    }
}

void BlendOver(const KGLPaintPipeline &, uint32_t *d, float *, const uint32_t *s, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
    {
        uint32_t sp = s[j];
        // The whole word is tested, not just alpha: a premultiplied pixel with alpha 0 but some
        // colour still adds light to the destination.
        if (sp == 0)
            continue;
        // Alpha 254 and 255 both count as opaque and are stored as 255, which saves reading the
        // destination. BlendOverZ uses the same threshold to decide which pixels write depth, so
        // the two should change together.
        d[j] = sp >= 0xFE000000u ? sp | 0xFF000000u : Over(d[j], sp);
    }
}

void BlendOverTransparent(const KGLPaintPipeline &pipe, uint32_t *d, float *, const uint32_t *s, uint32_t n)
{
    // Setup chooses this blend only for a transparency above 0, so m is at most 255 and a scaled
    // alpha at most 254. That is why there is no shortcut for opaque pixels.
    const uint32_t m = 256 - pipe.m_transparency;
    for (uint32_t j = 0; j < n; ++j)
    {
        uint32_t sp = s[j];
        if (sp == 0)
            continue;
        d[j] = Over(d[j], ScaleChannels(sp, m));
    }
}

// ---- z stages --------------------------------------------------------------

// The z-tested source-over: a pixel nearer than (or as near as) the stored
// depth is blended; an opaque one also takes the draw's depth.
void BlendOverZ(const KGLPaintPipeline &pipe, uint32_t *d, float *z, const uint32_t *s, uint32_t n)
{
    if (z == nullptr)
        return BlendOver(pipe, d, z, s, n);
    const float z0 = pipe.m_zOrder;
    for (uint32_t j = 0; j < n; ++j)
    {
        uint32_t sp = s[j];
        // Smaller depths are nearer. Writing the test as a negated <= also rejects a pixel when
        // either depth is NaN.
        if (sp == 0 || !(z0 <= z[j]))
            continue;
        // A translucent pixel leaves the stored depth alone, so something drawn later behind it is
        // still tested against the old depth and can be painted.
        if (sp < 0xFE000000u)
            d[j] = Over(d[j], sp);
        else
        {
            d[j] = sp | 0xFF000000u;
            z[j] = z0;
        }
    }
}

// The z test around a blend function: every run of pixels that passes takes
// the function's result and the draw's depth; the others keep their
// destination.
void ZStageFunction(const KGLPaintPipeline &pipe, uint32_t *d, float *z, const uint32_t *s, uint32_t n)
{
    // Setup installs this stage only together with an explicit blend function, so m_blend does no
    // z test of its own. Without a z row the function simply takes the whole row.
    if (z == nullptr)
        return pipe.m_blend(pipe, d, z, s, n);
    const float z0 = pipe.m_zOrder;
    uint32_t j = 0;
    while (j < n)
    {
        if (!(z0 <= z[j]))
        {
            ++j;
            continue;
        }
        uint32_t first = j;
        // Depth is written for each pixel that passes, even where the source word is 0, which
        // differs from BlendOverZ. With a draw depth of 3 and stored depths 5, 1, 5 the function
        // runs twice, on the first and on the third pixel.
        while (j < n && z0 <= z[j])
            z[j++] = z0;
        pipe.m_blend(pipe, d + first, nullptr, s + first, j - first);
    }
}

// Stands in as the z reader for draws that test depth without storing it. RunStages points the
// blend at this copy and never copies it back, so depths written there vanish with the scratch
// row.
void CopyZ(float *pDst, const float *pSrc, uint32_t n)
{
    std::memcpy(pDst, pSrc, 4 * (size_t)n);
}

// ---- span sources ----------------------------------------------------------

void SourceSolid(const KGLPaintPipeline &pipe, void *pDst, int32_t, int32_t, uint32_t n)
{
    uint32_t *d = static_cast<uint32_t *>(pDst);
    for (uint32_t j = 0; j < n; ++j)
        d[j] = pipe.m_fillColor;
}

// The colour table of the draw's gradation; an empty table paints the row
// transparent and gives null.
const uint32_t *GradationTable(const KGLPaintPipeline &pipe, uint32_t *d, uint32_t n, uint32_t *pCount)
{
    // The table pointer refers to the gradation's own vector, so its colours must not change while
    // a row is painted. The gradation must not be null, which SetGradationSource ensures by
    // choosing the gradation sources only for a non-null one.
    const std::vector<uint32_t> &colors = pipe.m_pGradation->colors;
    *pCount = (uint32_t)colors.size();
    if (colors.empty())
    {
        std::memset(d, 0, 4 * (size_t)n);
        return nullptr;
    }
    return colors.data();
}

void SourceLinear(const KGLPaintPipeline &pipe, void *pDst, int32_t x, int32_t y, uint32_t n)
{
    uint32_t *d = static_cast<uint32_t *>(pDst);
    const KGLPaintGradation &g = *pipe.m_pGradation;
    uint32_t count;
    const uint32_t *table = GradationTable(pipe, d, n, &count);
    if (table == nullptr)
        return;
    // The position is worked out afresh for each row and stepped only along it. The rounded step
    // is off by at most half a 16.16 unit, so after 1000 pixels the drift is under 0.01 of a table
    // entry.
    int64_t p = ToFixedNearest(((double)(float)(y - g.yOrigin) * g.dy + (double)(float)(x - g.xOrigin) * g.dx));
    const int64_t step = ToFixedNearest(g.dx);
    for (uint32_t j = 0; j < n; ++j, p += step)
    {
        // The arithmetic shift rounds down, so positions before the start become negative and take
        // the first colour. Stopping at count - 1 keeps table[i + 1] inside the table and lets a
        // one-colour table work.
        int64_t i = p >> 16;
        if (i < 0)
            d[j] = table[0];
        else if (i >= (int64_t)count - 1)
            d[j] = table[count - 1];
        else
            d[j] = Interpolate(table[i], table[i + 1], (uint32_t)(p >> 8) & 0xFF);
    }
}

// The table spread once around the turn: position ((angle + offset) mod 2pi)
// / 2pi x count, interpolated towards the next entry, the last entry
// blending into the first.
void SourceCircular(const KGLPaintPipeline &pipe, void *pDst, int32_t x, int32_t y, uint32_t n)
{
    uint32_t *d = static_cast<uint32_t *>(pDst);
    const KGLPaintGradation &g = *pipe.m_pGradation;
    uint32_t count;
    const uint32_t *table = GradationTable(pipe, d, n, &count);
    if (table == nullptr)
        return;
    const double twoPi = 6.283185307179586;
    // The sign is turned so that angles grow from the positive x direction towards smaller y.
    const double dy = -((double)y - g.yOrigin);
    for (uint32_t j = 0; j < n; ++j)
    {
        double angle = std::atan2(dy, (double)(x + (int32_t)j) - g.xOrigin) + g.angleOffset;
        double turn = std::fmod(angle, twoPi);
        // An infinite angle makes fmod return NaN, which must not reach the integer conversion
        // below.
        if (!(turn == turn))
            turn = 0;
        // fmod keeps the sign of its first argument, so a negative remainder is moved up into the
        // single turn that the table covers.
        if (turn < 0)
            turn += twoPi;
        int64_t pos = (int64_t)(turn / twoPi * count * 65536.0);
        int64_t i = pos >> 16;
        // Rounding can make turn come out as exactly 2 pi, which would give i = count; that case
        // takes the last entry instead of reading past the table.
        if (i >= (int64_t)count)
            i = count - 1;
        uint32_t next = (uint32_t)(i + 1) % count;
        d[j] = Interpolate(table[i], table[next], (uint32_t)(pos >> 8) & 0xFF);
    }
}

// Sampler helpers: the integer texel coordinate clamped to the sampled
// rectangle.
inline int32_t ClampTexel(int64_t i, int32_t size)
{
    // Positions outside the rectangle repeat its edge texels. The size must be at least 1, which
    // SetSampler checks before it installs a sampler.
    return i < 0 ? 0 : (i >= size ? size - 1 : (int32_t)i);
}

// A position in the source and its change per destination pixel, all in 16.16 fixed point.
struct SampleWalk
{
    int64_t u, v;
    int64_t du, dv;
};

inline SampleWalk StartWalk(const KGLPaintPipeline &pipe, int32_t x, int32_t y)
{
    const KGLPaintPipeline::InverseMapping &m = pipe.m_mapping;
    SampleWalk w;
    // The products are formed in 64 bits, since a pixel coordinate times a 16.16 factor easily
    // exceeds 32. Starting each row from the mapping keeps errors from building up from row to
    // row.
    w.u = (int64_t)x * m.dudx + (int64_t)y * m.dudy + m.ou;
    w.v = (int64_t)x * m.dvdx + (int64_t)y * m.dvdy + m.ov;
    w.du = m.dudx;
    w.dv = m.dvdx;
    return w;
}

inline const uint8_t *Texel(const KGLPaintPipeline &pipe, int32_t i, int32_t j)
{
    // The indices are relative to the sampled rectangle, whose origin is added here. Offsets are
    // multiplied in pointer width, so on a 64-bit platform a large image does not overflow 32
    // bits.
    return pipe.m_pSamplePixels + (intptr_t)(j + pipe.m_sampleY) * pipe.m_samplePitchLine +
           (intptr_t)(i + pipe.m_sampleX) * pipe.m_samplePitchPixel;
}

inline uint32_t Load32(const uint8_t *p)
{
    uint32_t v;
    // Copying the bytes avoids a misaligned read, which can occur when texels are not laid out in
    // aligned words.
    std::memcpy(&v, p, 4);
    return v;
}

// 1- and 2-byte sources: the raw texel bytes, widened by the source reader.
void SampleNearestBytes(const KGLPaintPipeline &pipe, void *pDst, int32_t x, int32_t y, uint32_t n)
{
    uint8_t *d = static_cast<uint8_t *>(pDst);
    // Texels are packed tightly, whatever their pitch in the image, because the reader that
    // follows takes one contiguous row.
    const size_t b = (size_t)pipe.m_sampleBytes;
    SampleWalk w = StartWalk(pipe, x, y);
    for (uint32_t j = 0; j < n; ++j, w.u += w.du, w.v += w.dv)
        std::memcpy(d + j * b,
                    Texel(pipe, ClampTexel(w.u >> 16, pipe.m_sampleWidth), ClampTexel(w.v >> 16, pipe.m_sampleHeight)),
                    b);
}

void SampleNearest24(const KGLPaintPipeline &pipe, void *pDst, int32_t x, int32_t y, uint32_t n)
{
    uint32_t *d = static_cast<uint32_t *>(pDst);
    SampleWalk w = StartWalk(pipe, x, y);
    for (uint32_t j = 0; j < n; ++j, w.u += w.du, w.v += w.dv)
    {
        const uint8_t *t =
            Texel(pipe, ClampTexel(w.u >> 16, pipe.m_sampleWidth), ClampTexel(w.v >> 16, pipe.m_sampleHeight));
        d[j] = Word(t[0], t[1], t[2], 255);
    }
}

// True when the row's sample positions all fit 32 bits with room for the
// neighbour (the walk is linear, so the ends bound every position).
inline bool WalkFits32(const SampleWalk &w, uint32_t n)
{
    // 2^30 in 16.16 is 16384 texels either way. A row that leaves this range falls back to the
    // 64-bit walk, which gives the same samples at a higher cost.
    const int64_t limit = (int64_t)1 << 30;
    const int64_t uEnd = w.u + (int64_t)(n - 1) * w.du, vEnd = w.v + (int64_t)(n - 1) * w.dv;
    return w.u > -limit && w.u < limit && uEnd > -limit && uEnd < limit && w.v > -limit && w.v < limit &&
           vEnd > -limit && vEnd < limit;
}

// The 32-bit samplers walk in 32 bits where the row allows (the common
// case; 64-bit steps are dear on this processor) and in 64 bits otherwise.
template <class I> void Nearest32Row(const KGLPaintPipeline &pipe, uint32_t *d, I u, I v, I du, I dv, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j, u += du, v += dv)
        d[j] = Load32(Texel(pipe, ClampTexel(u >> 16, pipe.m_sampleWidth), ClampTexel(v >> 16, pipe.m_sampleHeight)));
}

void SampleNearest32(const KGLPaintPipeline &pipe, void *pDst, int32_t x, int32_t y, uint32_t n)
{
    uint32_t *d = static_cast<uint32_t *>(pDst);
    SampleWalk w = StartWalk(pipe, x, y);
    if (WalkFits32(w, n))
        Nearest32Row<int32_t>(pipe, d, (int32_t)w.u, (int32_t)w.v, (int32_t)w.du, (int32_t)w.dv, n);
    else
        Nearest32Row<int64_t>(pipe, d, w.u, w.v, w.du, w.dv, n);
}

// Tight 32-bit texels (pitchPixel 4), rows pitchLine bytes apart.
template <class I> void BilinearRow(const KGLPaintPipeline &pipe, uint32_t *d, I u, I v, I du, I dv, uint32_t n)
{
    const int32_t width = pipe.m_sampleWidth, height = pipe.m_sampleHeight, pitch = pipe.m_samplePitchLine;
    const uint8_t *base = Texel(pipe, 0, 0);
    for (uint32_t j = 0; j < n; ++j, u += du, v += dv)
    {
        const I iu = u >> 16, iv = v >> 16;
        // The top eight bits of the fraction are the weights. A position of 1.5 texels is 98304,
        // which gives texel 1 and a weight of 128, so texels 1 and 2 count half each.
        const uint32_t fx = (uint32_t)(u >> 8) & 0xFF, fy = (uint32_t)(v >> 8) & 0xFF;
        // Both neighbours are clamped separately, so at the border they become the same texel and
        // the edge is blended with itself instead of reading outside the rectangle.
        const int32_t i0 = 4 * ClampTexel(iu, width), i1 = 4 * ClampTexel(iu + 1, width);
        const uint8_t *r0 = base + (intptr_t)ClampTexel(iv, height) * pitch;
        const uint8_t *r1 = base + (intptr_t)ClampTexel(iv + 1, height) * pitch;
        // Two horizontal mixes are followed by one vertical. They work on the texels as stored,
        // because conversion to the target format and premultiplying happen later in RunStages.
        const uint32_t top = Interpolate(Load32(r0 + i0), Load32(r0 + i1), fx);
        const uint32_t bottom = Interpolate(Load32(r1 + i0), Load32(r1 + i1), fx);
        d[j] = Interpolate(top, bottom, fy);
    }
}

void SampleBilinear32(const KGLPaintPipeline &pipe, void *pDst, int32_t x, int32_t y, uint32_t n)
{
    uint32_t *d = static_cast<uint32_t *>(pDst);
    SampleWalk w = StartWalk(pipe, x, y);
    if (WalkFits32(w, n))
        BilinearRow<int32_t>(pipe, d, (int32_t)w.u, (int32_t)w.v, (int32_t)w.du, (int32_t)w.dv, n);
    else
        BilinearRow<int64_t>(pipe, d, w.u, w.v, w.du, w.dv, n);
}

// One texel of a DXT1 image: blocks of 4 x 4 texels, block row i starting
// 4 i pitchLine bytes from the first pixel, 8 bytes per block.
uint32_t FetchDXT1(const KGLPaintPipeline &pipe, int32_t i, int32_t j)
{
    const int32_t x = i + pipe.m_sampleX, y = j + pipe.m_sampleY;
    // Texel (5, 6), for example, lies in block column 1 of block row 1, which starts 4 * pitchLine
    // + 8 bytes in. Its index is then bits 2 and 3 of byte 4 + 2 of that block.
    const uint8_t *block = pipe.m_pSamplePixels + (intptr_t)4 * (y >> 2) * pipe.m_samplePitchLine + 8 * (x >> 2);
    const uint16_t e0 = (uint16_t)(block[0] | (block[1] << 8));
    const uint16_t e1 = (uint16_t)(block[2] | (block[3] << 8));
    const uint32_t index = (block[4 + (y & 3)] >> (2 * (x & 3))) & 3;
    const uint32_t c0 = kglUnpackColor565(e0), c1 = kglUnpackColor565(e1);
    switch (index)
    {
    case 0:
        return c0;
    case 1:
        return c1;
    case 2:
        // The order of the two raw end colours selects the block's mode. With e0 > e1, indices 2
        // and 3 are mixes of about two thirds and one third; the weights 170 and 85 add up to 255,
        // so two white ends give 254.
        if (e0 > e1)
            return Word((170 * Ch(c0, 0) + 85 * Ch(c1, 0)) >> 8, (170 * Ch(c0, 1) + 85 * Ch(c1, 1)) >> 8,
                        (170 * Ch(c0, 2) + 85 * Ch(c1, 2)) >> 8, 255);
        return Word((128 * Ch(c0, 0) + 128 * Ch(c1, 0)) >> 8, (128 * Ch(c0, 1) + 128 * Ch(c1, 1)) >> 8,
                    (128 * Ch(c0, 2) + 128 * Ch(c1, 2)) >> 8, 255);
    default:
        if (e0 > e1)
            return Word((85 * Ch(c0, 0) + 170 * Ch(c1, 0)) >> 8, (85 * Ch(c0, 1) + 170 * Ch(c1, 1)) >> 8,
                        (85 * Ch(c0, 2) + 170 * Ch(c1, 2)) >> 8, 255);
        // In the other mode index 3 means a fully transparent texel, and the word 0 is one that
        // source-over skips.
        return 0;
    }
}

void SampleDXT1(const KGLPaintPipeline &pipe, void *pDst, int32_t x, int32_t y, uint32_t n)
{
    uint32_t *d = static_cast<uint32_t *>(pDst);
    SampleWalk w = StartWalk(pipe, x, y);
    for (uint32_t j = 0; j < n; ++j, w.u += w.du, w.v += w.dv)
        d[j] = FetchDXT1(pipe, ClampTexel(w.u >> 16, pipe.m_sampleWidth), ClampTexel(w.v >> 16, pipe.m_sampleHeight));
}

// Blend functions by bits 24-27 of the paint flags.
const KGLBlendProc g_blendFunctions[16] = {
    BlendAdd,          BlendSub, BlendMul,    BlendDiv, BlendMinMax<true>, BlendMinMax<false>, BlendScreen, nullptr,
    BlendMove,         BlendMultipleByAlpha, BlendDstAlphaMask, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Code 0 is a real stage, so the caller must test paintMaskApply before asking. Codes not listed
// give null, which means no apply stage.
KGLApplyProc ApplyOf(uint32_t code)
{
    switch (code)
    {
    case 0x0:
        return ApplyColorAdd;
    case 0x2:
        return ApplyColorMul;
    case 0x8:
        return ApplyAlphaMul;
    case 0x9:
        return ApplyColorMask;
    default:
        return nullptr;
    }
}

} // namespace

// ---- gradation -------------------------------------------------------------

namespace {

// false when memory runs out; the caller reports it.
bool CopyColors(std::vector<uint32_t> *pColors, const uint32_t *pSrc, uint32_t count)
{
    try
    {
        // A null source yields an empty table instead of an error; the gradation sources then
        // paint transparent rows.
        pColors->assign(pSrc, pSrc + (pSrc != nullptr ? count : 0));
        return true;
    }
    catch (...)
    {
        return false;
    }
}

} // namespace

KGLPaintGradation::KGLPaintGradation()
    : mode(modeNone), xOrigin(0), yOrigin(0), dx(0), dy(0), angleOffset(0)
{
}

void KGLPaintGradation::Reset()
{
    // The colours stay in their vector, so a later gradation can reuse the memory.
    // SetGradationSource treats this mode as a plain solid colour.
    mode = modeNone;
}

bool KGLPaintGradation::SetLinear(float x0, float y0, float x1, float y1, const uint32_t *pColors, uint32_t count)
{
    // The colours are copied before anything else changes, so when memory runs out the former mode
    // and geometry remain.
    if (!CopyColors(&colors, pColors, count))
        return false;
    xOrigin = x0;
    yOrigin = y0;
    const float ex = x1 - x0, ey = y1 - y0;
    const float length = std::sqrt(ex * ex + ey * ey);
    if (length > 0)
    {
        // Dividing by the squared length makes the projection onto the line run from 0 to count -
        // 1. From (0, 0) to (100, 0) with three colours dx is 100 * 2 / 10000 = 0.02, so x = 50
        // lands on entry 1 and x = 100 on entry 2.
        const float scale = (float)(colors.empty() ? 0 : colors.size() - 1) / (length * length);
        dx = ex * scale;
        dy = ey * scale;
    }
    else
    {
        // Coinciding points give dx = dy = 0, so every pixel has position 0 and takes the first
        // colour.
        dx = ex;
        dy = ey;
    }
    mode = modeLinear;
    return true;
}

bool KGLPaintGradation::SetCircular(float xCenter, float yCenter, float angle, const uint32_t *pColors,
                                    uint32_t count)
{
    if (!CopyColors(&colors, pColors, count))
        return false;
    const double pi = 3.141592653589793;
    xOrigin = xCenter;
    yOrigin = yCenter;
    // This is 4 pi minus the angle reduced to one turn, so the table starts in the given
    // direction. For pi / 2 the offset is 3.5 pi; a pixel in that direction sums to 4 pi, which is
    // position 0. The offset exceeds 2 pi, so adding an atan2 result still gives a positive angle.
    angleOffset = (float)((2.0 * std::floor(angle / (2.0 * pi)) + 4.0) * pi - angle);
    mode = modeCircular;
    return true;
}

// ---- pipeline --------------------------------------------------------------

KGLPaintPipeline::KGLPaintPipeline()
    : m_transparency(0), m_zOrder(0), m_colorParam(0), m_mapping{0, 0, 0, 0, 0, 0}, m_spanSource(nullptr),
      m_spanRaw(false), m_converter(nullptr), m_sourceReader(nullptr), m_targetReader(nullptr), m_zReader(nullptr),
      m_apply1(nullptr), m_apply2(nullptr), m_blend(nullptr), m_zStage(nullptr), m_targetWriter(nullptr),
      m_fillColor(0), m_pGradation(nullptr), m_pSamplePixels(nullptr), m_sampleX(0), m_sampleY(0),
      m_sampleWidth(0), m_sampleHeight(0), m_samplePitchPixel(0), m_samplePitchLine(0), m_sampleBytes(0),
      m_targetFormat(formatARGB), m_targetDepth(32), m_targetPitchPixel(4), m_hasZBuffer(false), m_sourcePitchPixel(4),
      m_sourceDepth(32), m_needsMore(false), m_canPaint(true), m_targetWritten(false), m_zWritten(false)
{
    std::memset(m_tableK, 0, sizeof(m_tableK));
    std::memset(m_tableT, 0, sizeof(m_tableT));
    std::memset(m_palette, 0, sizeof(m_palette));
}

// Must run before Setup, which uses these values to choose the converter, the target reader and
// writer and the z test.
void KGLPaintPipeline::SetTarget(const KGLImageInfo &target, bool hasZBuffer)
{
    m_targetFormat = target.format;
    m_targetDepth = target.depth;
    m_targetPitchPixel = target.pitchPixel;
    m_hasZBuffer = hasZBuffer;
}

bool KGLPaintPipeline::Setup(uint32_t flags, const KGLImageInfo &source, KGLImageObject *pSourceImage,
                             uint32_t transparency, float zOrder, uint32_t colorParam, int32_t levelTransparency)
{
    uint32_t t = transparency > kglTransparencyMax ? kglTransparencyMax : transparency;
    // A negative level transparency means there is no level to combine with, and the draw's own
    // value is used alone.
    if (levelTransparency >= 0)
        t = kglCombineTransparency((uint32_t)levelTransparency, t);
    m_transparency = t;
    m_zOrder = zOrder;
    m_colorParam = colorParam;
    // Every routine is cleared first, so nothing chosen for an earlier draw survives. This drops
    // the span source as well, which is why the source setters have to follow Setup.
    m_spanSource = nullptr;
    m_spanRaw = false;
    m_converter = nullptr;
    m_sourceReader = nullptr;
    m_targetReader = nullptr;
    m_zReader = nullptr;
    m_apply1 = nullptr;
    m_apply2 = nullptr;
    m_blend = nullptr;
    m_zStage = nullptr;
    m_targetWriter = nullptr;
    m_targetWritten = false;
    m_zWritten = false;

    // A block-compressed source is read as 32-bit RGB words.
    uint32_t s = source.format;
    uint32_t depth = source.depth;
    m_sourcePitchPixel = source.pitchPixel;
    // This matches SampleDXT1, which already delivers 32-bit words, so the converter and reader
    // are chosen for those words and not for the compressed blocks.
    if (s & formatTypeDXT1)
    {
        s = formatRGB | (s & formatFlagAlpha);
        depth = 32;
        m_sourcePitchPixel = 4;
    }
    m_sourceDepth = depth;
    const uint32_t type = s & formatTypeMask;
    // Gray sources skip conversion, and so do sources with alpha whose type already matches the
    // target's. A matching type without alpha still asks for a converter.
    if (!(type == formatGray || (type == (m_targetFormat & formatTypeMask) && (s & formatFlagAlpha))))
        m_converter = kglGetPixelConverter(m_targetFormat, s);
    m_sourceReader = kglGetPixelUnpacker(s, depth);

    m_canPaint = true;
    // Targets with 4-byte pixels are blended in place. Others are unpacked into scratch words
    // before the blend and packed again after it, so they need both a reader and a writer.
    if (m_targetPitchPixel != 4)
    {
        m_targetReader = kglGetPixelUnpacker(m_targetFormat, m_targetDepth);
        m_targetWriter = m_targetDepth >= 8 && m_targetDepth <= 39 ? kglGetPixelPacker(m_targetFormat, m_targetDepth)
                                                                    : nullptr;
        // A target of another layout that no routine reads or writes is
        // never painted (its rows are not 32-bit words).
        m_canPaint = m_targetReader != nullptr && m_targetWriter != nullptr;
    }

    const uint32_t applyField = (flags >> paintApplyShifter) & 0xFF;
    if (flags & paintMaskApply)
        m_apply1 = ApplyOf(applyField & 0xF);
    // A source that is not premultiplied is multiplied by its alpha before the requested stage,
    // which moves to second place. If the flags already ask for that very stage it is not added,
    // since alpha would be applied twice.
    if ((s & formatFlagNoProductOfAlpha) && applyField != (paintApplyAlphaMul >> paintApplyShifter))
    {
        m_apply2 = m_apply1;
        m_apply1 = ApplyAlphaMul;
    }
    if (s & formatFlagPalette)
    {
        // The table is cleared first, so entries that the image does not fill stay 0 and paint as
        // transparent.
        std::memset(m_palette, 0, sizeof(m_palette));
        if (pSourceImage != nullptr)
            pSourceImage->GetPaletteTable(m_palette, 256);
        // The lookup must come before any stage that works on colours. An indexed source with a
        // colour multiply ends up with ApplyPalette first and ApplyColorMul second.
        m_apply2 = m_apply1;
        m_apply1 = ApplyPalette;
    }

    KGLBlendProc function = nullptr;
    // Entry 0 of the table is BlendAdd, so function bits of zero cannot stand for no function.
    // Flags below 0x1000000 mean none, and entry 0 is reached only when a bit above the function
    // field is set.
    if (flags >= 0x1000000u)
        function = g_blendFunctions[(flags >> paintFunctionShifter) & 0xF];
    const bool zTest = (flags & paintWithZOrder) != 0 && m_hasZBuffer;
    if (function != nullptr || zTest)
    {
        // Without an explicit function, a z-tested draw uses BlendOverZ, which tests depth itself
        // and needs no separate z stage.
        m_blend = function != nullptr ? function : BlendOverZ;
        if (t > 0)
        {
            // BlendMove must mix with the old pixel to look transparent; scaling its source would
            // only store a darker copy. The other functions get their source scaled instead.
            if (function == BlendMove)
                m_blend = BlendMoveTransparent;
            else if (m_apply1 == nullptr)
                m_apply1 = ApplyScale;
            else
                m_apply2 = ApplyScale;
        }
        if (zTest)
        {
            if (function != nullptr)
                m_zStage = ZStageFunction;
            // When depth is only tested, the z row is copied to scratch and the image's own depths
            // stay as they were, so m_zWritten remains false.
            if (flags & paintWithZOrderNoWrite)
                m_zReader = CopyZ;
            else
                m_zWritten = true;
        }
    }
    else if (s & formatFlagAlpha)
        m_blend = t > 0 ? BlendOverTransparent : BlendOver;
    else
        m_blend = t > 0 ? BlendOpaqueTransparent : BlendOpaque;

    for (uint32_t i = 0; i < 256; ++i)
    {
        // The weights 256 - t and t add up to 256. At t = 0 the first table leaves values
        // unchanged and the second is all zero.
        m_tableK[i] = (uint8_t)((i * (256 - t)) >> 8);
        m_tableT[i] = (uint8_t)((i * t) >> 8);
    }
    m_targetWritten = true;
    m_needsMore = m_converter != nullptr || m_sourceReader != nullptr || m_targetReader != nullptr ||
                  m_targetWriter != nullptr || m_apply1 != nullptr || m_apply2 != nullptr || m_zStage != nullptr ||
                  m_zReader != nullptr;
    // True means that the row needs scratch memory and RunStages; a blend on its own does not
    // count.
    return m_needsMore;
}

void KGLPaintPipeline::SetSolidSource(uint32_t argb)
{
    // The colour passes through the same converter and apply stages as image pixels, so it has to
    // be in the source format given to Setup.
    m_fillColor = argb;
    m_spanSource = SourceSolid;
    m_spanRaw = false;
}

void KGLPaintPipeline::SetGradationSource(const KGLPaintGradation *pGradation, uint32_t argb)
{
    m_fillColor = argb;
    // Only the pointer is kept, so the gradation must outlive the painting. Null or a reset
    // gradation falls back to the solid colour.
    m_pGradation = pGradation;
    m_spanRaw = false;
    if (pGradation != nullptr && pGradation->mode == KGLPaintGradation::modeLinear)
        m_spanSource = SourceLinear;
    else if (pGradation != nullptr && pGradation->mode == KGLPaintGradation::modeCircular)
        m_spanSource = SourceCircular;
    else
        m_spanSource = SourceSolid;
}

KGLPaintPipeline::InverseMapping KGLPaintPipeline::InverseOf(const KGLAffine &m)
{
    const float det = m.a11 * m.a22 - m.a12 * m.a21;
    // A determinant near zero is used as the factor itself instead of being inverted, so the
    // mapping shrinks to almost nothing and samples about one texel instead of producing huge
    // values.
    const float r = std::fabs(det) > 1e-8f ? 1.0f / det : det;
    InverseMapping inv;
    inv.dudx = ToFixedTruncated(m.a22 * r);
    inv.dvdx = ToFixedTruncated(-m.a21 * r);
    inv.dudy = ToFixedTruncated(-m.a12 * r);
    inv.dvdy = ToFixedTruncated(m.a11 * r);
    // With scale 2 and shift 10, det is 4 and r is 0.25, so dudx is 0.5, or 32768, and ou is -5,
    // or -327680. Destination x = 10 then gives 327680 - 327680 = 0, the first texel.
    inv.ou = ToFixedTruncated(-(m.a22 * r * m.a13 - m.a12 * r * m.a23));
    inv.ov = ToFixedTruncated(-(m.a11 * r * m.a23 - m.a21 * r * m.a13));
    return inv;
}

bool KGLPaintPipeline::SetSampler(const uint8_t *pPixels, const KGLImageInfo &source, int32_t xOrigin,
                                  int32_t yOrigin, int32_t width, int32_t height, const KGLAffine &mapping,
                                  bool smooth)
{
    // Cleared before the checks, so after a false return PaintSpanRow paints nothing instead of
    // using an older source.
    m_spanSource = nullptr;
    m_spanRaw = false;
    if (pPixels == nullptr || width <= 0 || height <= 0)
        return false;
    m_pSamplePixels = pPixels;
    m_sampleX = xOrigin;
    m_sampleY = yOrigin;
    m_sampleWidth = width;
    m_sampleHeight = height;
    m_samplePitchPixel = source.pitchPixel;
    m_samplePitchLine = source.pitchLine;
    m_mapping = InverseOf(mapping);
    if (source.format & formatTypeDXT1)
    {
        m_spanSource = SampleDXT1;
        return true;
    }
    if (source.depth < 8 || source.depth > 39)
        return false;
    // Rounded up to whole bytes. One- and two-byte texels are fetched raw and widened later by the
    // source reader. Smoothing applies only to texels whose pitch equals their size, since
    // BilinearRow steps a fixed 4 bytes; the other layouts take the nearest texel whatever the
    // caller asks.
    const int32_t b = (int32_t)(source.depth + 7) / 8;
    m_sampleBytes = b;
    if (b <= 2)
    {
        m_spanSource = SampleNearestBytes;
        m_spanRaw = true;
    }
    else if (b == 3)
        m_spanSource = SampleNearest24;
    else if (source.pitchPixel != b)
        m_spanSource = SampleNearest32;
    else
        m_spanSource = smooth ? SampleBilinear32 : SampleNearest32;
    return true;
}

bool KGLPaintPipeline::IsPlain() const
{
    // Callers test this before PaintPlainRow, which reads and writes image memory directly as
    // 32-bit words and makes no such check itself.
    return !m_needsMore && m_canPaint && m_sourcePitchPixel == 4 && m_targetPitchPixel == 4 && m_blend != nullptr;
}

void KGLPaintPipeline::PaintPlainRow(uint8_t *pDst, float *pZ, const uint8_t *pSrc, uint32_t n) const
{
    if (m_blend != nullptr)
        m_blend(*this, reinterpret_cast<uint32_t *>(pDst), pZ, reinterpret_cast<const uint32_t *>(pSrc), n);
}

void KGLPaintPipeline::PaintSourceRow(uint8_t *pDst, float *pZ, const uint8_t *pSrc, uint32_t n,
                                      const KGLPaintScratch &scratch) const
{
    if (!m_canPaint || m_blend == nullptr)
        return;
    // The row is always brought into scratch, even when it needs no unpacking, because the
    // converter and apply stages change it in place and must not touch the source image.
    uint32_t *pSource = scratch.pSource;
    if (m_sourceReader != nullptr)
        m_sourceReader(pSource, pSrc, n);
    else if (m_sourcePitchPixel == 4)
        std::memcpy(pSource, pSrc, 4 * (size_t)n);
    else
        for (uint32_t j = 0; j < n; ++j)
            pSource[j] = Load32(pSrc + (size_t)j * m_sourcePitchPixel);
    RunStages(pDst, pZ, pSource, n, scratch);
}

void KGLPaintPipeline::PaintSpanRow(uint8_t *pDst, float *pZ, int32_t x, int32_t y, uint32_t n,
                                    const KGLPaintScratch &scratch) const
{
    if (!m_canPaint || m_blend == nullptr || m_spanSource == nullptr)
        return;
    uint32_t *pSource = scratch.pSource;
    if (m_spanRaw)
    {
        // Raw texels go to their own buffer first, because the reader widens them to 32 bits and
        // writes its result to the source row.
        m_spanSource(*this, scratch.pRaw, x, y, n);
        if (m_sourceReader != nullptr)
            m_sourceReader(pSource, reinterpret_cast<const uint8_t *>(scratch.pRaw), n);
        else
            std::memcpy(pSource, scratch.pRaw, 4 * (size_t)n);
    }
    else
        m_spanSource(*this, pSource, x, y, n);
    RunStages(pDst, pZ, pSource, n, scratch);
}

void KGLPaintPipeline::RunStages(uint8_t *pDst, float *pZ, uint32_t *pSrc, uint32_t n,
                                 const KGLPaintScratch &scratch) const
{
    // Conversion comes first, so the apply stages and the blend see the target's colour layout.
    if (m_converter != nullptr)
        m_converter(pSrc, pSrc, n);
    uint32_t *pTarget = reinterpret_cast<uint32_t *>(pDst);
    if (m_targetReader != nullptr)
    {
        // The existing pixels are needed before blending, both as the destination of the mix and
        // because the whole row is packed back afterwards.
        m_targetReader(scratch.pTarget, pDst, n);
        pTarget = scratch.pTarget;
    }
    if (pZ != nullptr && m_zReader != nullptr)
    {
        m_zReader(scratch.pZ, pZ, n);
        pZ = scratch.pZ;
    }
    if (m_apply1 != nullptr)
        m_apply1(*this, pSrc, n);
    // The second stage works on the result of the first, an order Setup relies on when it puts the
    // palette and alpha stages in front.
    if (m_apply2 != nullptr)
        m_apply2(*this, pSrc, n);
    if (m_zStage != nullptr)
        m_zStage(*this, pTarget, pZ, pSrc, n);
    else
        m_blend(*this, pTarget, pZ, pSrc, n);
    // The full row is written, including pixels the blend skipped, which are packed again from the
    // values read above. Without a writer the blend has already worked directly on the target.
    if (m_targetWriter != nullptr)
        m_targetWriter(pDst, pTarget, n);
}

} // namespace KovaraGL
