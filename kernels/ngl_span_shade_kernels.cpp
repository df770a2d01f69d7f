/*
 * Fills a span's buffer with two-pixel records of transmission, colour and depth, for Gouraud and
 * textured surfaces. nglSetSpanTexturesSse must first accept the textures, because the textured
 * kernels use its pointers, sizes and masks unchecked; nglChooseSpanShadeKernel then turns surface
 * and render flags into one kernel. A kernel walks from spanLeftEven to the record holding
 * spanEnd, stepping perspective values and the two colours side by side, so both must advance once
 * per record. The span state is the only shared data, and the kernels write nothing but its
 * spanBuffer. Single and double precision variants share their code through templates and differ
 * only in how coordinates and depth are derived.
 */
#include "kernels/ngl_span_shade_kernels.h"

#include <algorithm>
#include <cstring>
#include <emmintrin.h>
#include <xmmintrin.h>

namespace {

// Signed 16-bit lane arithmetic of the colour kernels.
int16_t Saturate16(int32_t v)
{
    // Clamping comes before the narrowing cast, so 40000 becomes 32767 and does not wrap to a
    // negative value.
    return int16_t(std::clamp(v, -32768, 32767));
}

int16_t AddSaturated(int16_t a, int16_t b)
{
    return Saturate16(int32_t(a) + b);
}

// floor(a * b / 65536) of two signed 16-bit values.
int32_t MulHigh(int32_t a, int32_t b)
{
    // Both arguments are cut to their low 16 bits, so callers must keep them in signed 16-bit
    // range. A doubled byte, at most 510, fits. A factor of 16384 then means one half: 400 * 16384
    // >> 16 = 100, the half of texel value 200.
    return (int32_t(int16_t(a)) * int32_t(int16_t(b))) >> 16;
}

uint8_t Pack(int32_t v)
{
    // Negative sums become 0 and sums above 255 become 255, so over-bright light saturates and
    // does not wrap to dark.
    return uint8_t(std::clamp(v, 0, 255));
}

int32_t Lane(uint32_t texel, int k)
{
    // Byte k counted from the least significant end; the kernels take lane 3 as alpha.
    return int32_t((texel >> (8 * k)) & 0xFF);
}

// The two colours of a row walked pixel by pixel from spanLeftEven.
struct ColorWalk
{
    // Current values at the record's first pixel, with the bias already added to lanes 0 to 2.
    int16_t c1[4], c2[4];
    int16_t step1[4], step2[4];
    // Twice the step, the distance from one record to the next.
    int16_t double1[4], double2[4];

    explicit ColorWalk(const NGL_DRAW_SPAN_STATE *span)
    {
        const bool odd = (span->spanLeft & 1) != 0;
        for (int k = 0; k < 4; ++k)
        {
            c1[k] = span->spanColor1[k];
            c2[k] = span->spanColor2[k];
            step1[k] = span->spanColor1Step[k];
            step2[k] = span->spanColor2Step[k];
            // The span's colours belong to spanLeft, but records start on an even column. For an
            // odd spanLeft one step is taken back, so that pixel 1 of the first record gets the
            // span's own starting colour again, unless the subtraction saturated.
            if (odd)
            {
                c1[k] = Saturate16(int32_t(c1[k]) - step1[k]);
                c2[k] = Saturate16(int32_t(c2[k]) - step2[k]);
            }
            // The bias goes in once, after the step back, and every later step carries it along.
            // Lane 3 is left without it.
            if (k < 3)
            {
                c1[k] = AddSaturated(c1[k], NGL_SPAN_COLOR_BIAS);
                c2[k] = AddSaturated(c2[k], NGL_SPAN_COLOR_BIAS);
            }
            // Saturated doubling keeps the sign of a steep step: 20000 doubles to 32767, where a
            // wrapping sum would give -25536 and walk the colour the wrong way.
            double1[k] = AddSaturated(step1[k], step1[k]);
            double2[k] = AddSaturated(step2[k], step2[k]);
        }
    }

    // The colours of pixel 0 or 1 of the current record.
    void At(int pixel, int16_t d[4], int16_t e[4]) const
    {
        // Pixel 1 is derived from pixel 0 without changing the walk, so the two pixels may be
        // asked for in either order and repeatedly.
        for (int k = 0; k < 4; ++k)
        {
            d[k] = pixel == 0 ? c1[k] : AddSaturated(c1[k], step1[k]);
            e[k] = pixel == 0 ? c2[k] : AddSaturated(c2[k], step2[k]);
        }
    }

    void NextRecord()
    {
        // Must be called once after both pixels of a record. Saturation makes a colour that
        // reaches its limit stay there and not wrap round.
        for (int k = 0; k < 4; ++k)
        {
            c1[k] = AddSaturated(c1[k], double1[k]);
            c2[k] = AddSaturated(c2[k], double2[k]);
        }
    }
};

// The processor's approximate reciprocal refined: a(r) x a(r x a(r)).
float RefinedReciprocal(float r)
{
    // With a = (1 + e) / r, the second lookup sees 1 + e and its result cancels that error,
    // leaving only the error of the second lookup. For r = 0 the product of zero and infinity
    // gives NaN.
    const __m128 v = _mm_set_ss(r);
    const __m128 a = _mm_rcp_ss(v);
    return _mm_cvtss_f32(_mm_mul_ss(a, _mm_rcp_ss(_mm_mul_ss(v, a))));
}

int32_t RoundSingle(float v)
{
    // Rounds in the processor's current mode, to nearest by default, and does not truncate as a
    // cast would. NaN and values outside 32 bits give INT_MIN, which the clamping fetches turn
    // into texel 0.
    return _mm_cvtss_si32(_mm_set_ss(v));
}

int32_t RoundDouble(double v)
{
    return _mm_cvtsd_si32(_mm_set_sd(v));
}

// Perspective stepping of the single-precision family: q = (u/w, v/w) and
// r = 1/w at the record's first pixel, one step to its second.
struct SingleStep
{
    // Values at the record's first pixel, their one-pixel steps, and the doubled steps NextRecord
    // uses.
    float qu, qv, r, su, sv, sr, su2, sv2, sr2;
    float depthScale, texelScale;

    SingleStep(const NGL_DRAW_SPAN_STATE *span, bool fixedPoint)
    {
        const float x0 = float(span->spanLeftEven);
        // Filtered fetches need 16.16 coordinates, nearest ones whole texels. Only u/w and v/w are
        // scaled; 1/w stays as it is, so depth does not depend on the fetch mode.
        const float k = fixedPoint ? 65536.0f : 1.0f;
        su = span->uOverWStepX * k;
        sv = span->vOverWStepX * k;
        sr = span->oneOverWStepX;
        // The start is the value at column 0 plus x0 steps. The step used here already carries the
        // factor k, so it must not be applied again.
        qu = span->uOverW * k + x0 * su;
        qv = span->vOverW * k + x0 * sv;
        r = span->oneOverW + x0 * sr;
        su2 = su + su;
        sv2 = sv + sv;
        sr2 = sr + sr;
        depthScale = span->depthScale;
        texelScale = span->texelScale;
    }

    void Pixel(int pixel, int32_t &s, int32_t &t, float &depth) const
    {
        const float pu = pixel == 0 ? qu : qu + su;
        const float pv = pixel == 0 ? qv : qv + sv;
        const float pr = pixel == 0 ? r : r + sr;
        // One reciprocal serves depth and both coordinates. Multiplying u/w by w undoes the
        // perspective division, which is why u/w and 1/w can be stepped linearly while u cannot.
        const float w = RefinedReciprocal(pr);
        depth = depthScale * w;
        const float tw = texelScale * w;
        s = RoundSingle(tw * pu);
        t = RoundSingle(tw * pv);
    }

    void NextRecord()
    {
        // Accumulated and not recomputed from the column, so a skipped or doubled call shifts all
        // later texels of the row.
        qu += su2;
        qv += sv2;
        r += sr2;
    }
};

// The same in double precision with exact division.
struct DoubleStep
{
    double qu, qv, r, su, sv, sr;
    double depthScale, texelScale;

    DoubleStep(const NGL_DRAW_SPAN_STATE *span, bool fixedPoint)
    {
        // Reads the double-precision copies in span->sse, which must be filled as well as the
        // single-precision fields when a Double kernel is used.
        const NGL_SPAN_SSE_STATE &d = span->sse;
        const double x0 = double(span->spanLeftEven);
        const double k = fixedPoint ? 65536.0 : 1.0;
        su = d.uOverWStepXD * k;
        sv = d.vOverWStepXD * k;
        sr = d.oneOverWStepXD;
        qu = d.uOverWD * k + x0 * su;
        qv = d.vOverWD * k + x0 * sv;
        r = d.oneOverWD + x0 * sr;
        depthScale = d.depthScaleD;
        texelScale = d.texelScaleD;
    }

    void Pixel(int pixel, int32_t &s, int32_t &t, float &depth) const
    {
        const double pu = pixel == 0 ? qu : qu + su;
        const double pv = pixel == 0 ? qv : qv + sv;
        const double pr = pixel == 0 ? r : r + sr;
        // A zero 1/w gives infinity here and not a trap under the default floating-point settings.
        const double w = 1.0 / pr;
        depth = float(depthScale * w);
        const double tw = texelScale * w;
        s = RoundDouble(tw * pu);
        t = RoundDouble(tw * pv);
    }

    void NextRecord()
    {
        qu += su + su;
        qv += sv + sv;
        r += sr + sr;
    }
};

// The filtered modes take 16.16 coordinates and the other two whole texels; IsFiltered ties the
// choice of stepping scale to the choice of fetch.
enum class Fetch
{
    Clamp,
    Wrap,
    ClampFiltered,
    WrapFiltered,
};

constexpr bool IsFiltered(Fetch fetch)
{
    return fetch == Fetch::ClampFiltered || fetch == Fetch::WrapFiltered;
}

uint32_t TexelAt(const uint8_t *base, int32_t pitch, int32_t s, int32_t t)
{
    // The pitch may be negative for rows stored upwards in memory: s = 2, t = 3 and pitch -64 give
    // byte offset 8 - 192 = -184. The copy avoids any alignment or aliasing demand on the pixel
    // memory.
    uint32_t texel;
    std::memcpy(&texel, base + s * 4 + t * pitch, 4);
    return texel;
}

// Nearest texel: coordinates saturated to 16 bits, then clamped or wrapped.
uint32_t NearestTexel(const NGL_DRAW_SPAN_STATE *span, bool wrap, int32_t s, int32_t t)
{
    const NGL_SPAN_SSE_STATE &d = span->sse;
    // Saturation happens before wrapping, so a coordinate beyond 32767 sticks at its limit: 40000
    // under mask 255 reads texel 255, not 64. Negative coordinates wrap properly, since -1 & 63 is
    // 63.
    int32_t si = Saturate16(s), ti = Saturate16(t);
    if (wrap)
    {
        si &= d.texWrapMask[0];
        ti &= d.texWrapMask[1];
    }
    else
    {
        // Needs a size of at least 1, which nglSetSpanTexturesSse ensures for an accepted texture.
        si = std::clamp(si, 0, span->texWidth - 1);
        ti = std::clamp(ti, 0, span->texHeight - 1);
    }
    return TexelAt(d.texBase[0], d.texAddressMul[1], si, ti);
}

// The two sample positions and the 15-bit weight of one 16.16 coordinate.
void FilterSamples(int32_t c, bool wrap, uint16_t mask, int32_t size, int32_t &i0, int32_t &i1, int32_t &f)
{
    // The whole part is taken as unsigned bits and the fraction is halved to fit a positive 16-bit
    // value. 0x18000 gives i = 1 and f = 0x4000, halfway between texels 1 and 2.
    const int32_t i = int32_t((uint32_t(c) >> 16) & 0xFFFF);
    f = int32_t(uint32_t(c) & 0xFFFF) >> 1;
    if (wrap)
    {
        // Both neighbours are masked separately, so the last texel blends with the first. With
        // mask 63, c = -0x8000 gives i = 0xFFFF, hence samples 63 and 0 at half weight.
        i0 = i & mask;
        i1 = (i + 1) & mask;
        return;
    }
    // Has to be tested on c itself, because i has lost the sign and would look like a large
    // coordinate. Equal samples make the weight irrelevant.
    if (c < 0)
    {
        i0 = i1 = 0;
        return;
    }
    // At the right or lower edge both positions become size - 1, so the blend returns the edge
    // texel and reads nothing past it.
    i0 = std::min({i, 32767, size - 1});
    i1 = std::min({i + 1, 32767, size - 1});
}

uint32_t FilteredTexel(const NGL_DRAW_SPAN_STATE *span, bool wrap, int32_t s, int32_t t)
{
    const NGL_SPAN_SSE_STATE &d = span->sse;
    int32_t s0, s1, fs, t0, t1, ft;
    FilterSamples(s, wrap, d.texWrapMask[0], span->texWidth, s0, s1, fs);
    FilterSamples(t, wrap, d.texWrapMask[1], span->texHeight, t0, t1, ft);
    // Rows come from the image's row table and not from base and pitch as in the nearest fetch, so
    // both descriptions of the image must agree.
    const uint32_t *row0 = span->texRows[t0];
    const uint32_t *row1 = span->texRows[t1];
    const uint32_t t00 = row0[s0], t01 = row0[s1], t10 = row1[s0], t11 = row1[s1];
    uint32_t texel = 0;
    for (int k = 0; k < 4; ++k)
    {
        const int32_t a00 = Lane(t00, k), a01 = Lane(t01, k), a10 = Lane(t10, k), a11 = Lane(t11, k);
        // The factor 2 makes up for the 15-bit weight in a 16-bit shift. For 10 and 30 at f =
        // 0x4000: 2 * 20 * 16384 >> 16 = 10, giving 20. Falling differences round down, towards
        // the smaller value.
        const int32_t top = a00 + MulHigh(2 * (a01 - a00), fs);
        const int32_t bottom = a10 + MulHigh(2 * (a11 - a10), fs);
        const int32_t value = top + MulHigh(2 * (bottom - top), ft);
        texel |= uint32_t(Pack(value)) << (8 * k);
    }
    return texel;
}

// What a kernel writes: the bare texel, the lit texel, the lit texel with its alpha in the
// transmission, or the lit texel with a second texture added.
enum class Output
{
    Unlit,
    Lit,
    LitAlpha,
    LitDual,
};

void Store(uint8_t *bytes, const int32_t lanes[4])
{
    for (int k = 0; k < 4; ++k)
        bytes[k] = Pack(lanes[k]);
}

uint8_t *TransmissionOf(NGL_PIXEL_PAIR &pair, int pixel)
{
    // Pixel 0 is the even column of a record and pixel 1 the odd one; ColorOf and DepthOf follow
    // the same order.
    return pixel == 0 ? pair.transmissionA : pair.transmissionB;
}

uint8_t *ColorOf(NGL_PIXEL_PAIR &pair, int pixel)
{
    return pixel == 0 ? pair.colorA : pair.colorB;
}

float &DepthOf(NGL_PIXEL_PAIR &pair, int pixel)
{
    return pixel == 0 ? pair.depthA : pair.depthB;
}

int32_t RecordCount(const NGL_DRAW_SPAN_STATE *span)
{
    // Includes the record holding spanEnd, even when only half of it belongs to the span. From 4
    // to 8 and from 4 to 9 both give 3 records, so spanBuffer needs room for whole pairs and a
    // pixel just outside the span may be written.
    return (span->spanEnd - span->spanLeftEven) / 2 + 1;
}

void PrefetchDepths(const NGL_DRAW_SPAN_STATE *span)
{
    // Only a cache hint for the start of the depth row; results do not depend on it, and spans
    // without a depth row skip it.
    if (span->zRow != nullptr)
        _mm_prefetch(reinterpret_cast<const char *>(span->zRow + span->spanLeftEven), _MM_HINT_NTA);
}

// Fetch and output are template parameters, so their tests are settled at compile time and not for
// each pixel. The texture's alpha flag is read at run time, by the unlit output alone.
template <class Step, Fetch fetch, Output output> void ShadeTextured(NGL_DRAW_SPAN_STATE *span)
{
    PrefetchDepths(span);
    constexpr bool wrap = fetch == Fetch::Wrap || fetch == Fetch::WrapFiltered;
    Step step(span, IsFiltered(fetch));
    ColorWalk colors(span);
    const bool textureAlpha = (span->texFormatFlags & NGL_TEXTURE_HAS_ALPHA) != 0;
    // 256 stands for full strength, as 255 * 256 >> 8 = 255. The limit also keeps the weighted
    // texel inside 16 bits.
    const int32_t weight2 = std::clamp(span->tex2Weight, 0, 256);
    const int32_t records = RecordCount(span);
    for (int32_t i = 0; i < records; ++i)
    {
        NGL_PIXEL_PAIR &pair = span->spanBuffer[i];
        for (int pixel = 0; pixel < 2; ++pixel)
        {
            int32_t s, t;
            step.Pixel(pixel, s, t, DepthOf(pair, pixel));
            const uint32_t texel = IsFiltered(fetch) ? FilteredTexel(span, wrap, s, t) : NearestTexel(span, wrap, s, t);
            uint8_t *transmission = TransmissionOf(pair, pixel);
            uint8_t *color = ColorOf(pair, pixel);
            const int32_t alpha = Lane(texel, 3);
            if (output == Output::Unlit)
            {
                // The colour's fourth byte is cleared, and alpha survives only as transmission:
                // alpha 200 lets 55 of the background through. Without the texture's alpha flag
                // the pixel is opaque whatever its alpha byte holds. The colour is not multiplied
                // by alpha here.
                const uint32_t opaque = texel & 0x00FFFFFFu;
                std::memcpy(color, &opaque, 4);
                const uint8_t see = textureAlpha ? uint8_t(255 - alpha) : 0;
                transmission[0] = transmission[1] = transmission[2] = see;
                transmission[3] = 0;
                continue;
            }
            int16_t d[4], e[4];
            colors.At(pixel, d, e);
            uint32_t texel2 = 0;
            if (output == Output::LitDual)
            {
                const NGL_SPAN_SSE_STATE &sse = span->sse;
                // Uses the first texture's coordinates with the second texture's masks. They must
                // be whole texels, so this output is paired only with the unfiltered Wrap fetch;
                // 16.16 values would saturate here.
                const int32_t s2 = Saturate16(s) & sse.tex2WrapMask[0];
                const int32_t t2 = Saturate16(t) & sse.tex2WrapMask[1];
                texel2 = TexelAt(sse.tex2Base[0], sse.tex2AddressMul[1], s2, t2);
            }
            int32_t lanes[4];
            for (int k = 0; k < 4; ++k)
            {
                // Colour 1 scales the texel and colour 2 is added on top. The shift by 7 maps
                // 32767 to 255. With alpha the added part is scaled too: 12800, worth 100, at
                // alpha 128 gives 12800 * 256 >> 16 = 50.
                const int32_t modulated = MulHigh(2 * Lane(texel, k), d[k]);
                int16_t added = output == Output::LitAlpha ? int16_t(MulHigh(e[k], 2 * alpha)) : int16_t(e[k] >> 7);
                int16_t value = AddSaturated(int16_t(modulated), added);
                if (output == Output::LitDual)
                    value = AddSaturated(value, int16_t((Lane(texel2, k) * weight2) >> 8));
                lanes[k] = value;
            }
            // Clamping to bytes waits until all terms are summed, so a negative modulated part can
            // still be offset by the added light.
            Store(color, lanes);
            if (output == Output::LitAlpha)
            {
                // Unlike the unlit output, this one keeps alpha itself in the fourth transmission
                // byte.
                transmission[0] = transmission[1] = transmission[2] = uint8_t(255 - alpha);
                transmission[3] = uint8_t(alpha);
            }
            else
                std::memset(transmission, 0, 4);
        }
        step.NextRecord();
        colors.NextRecord();
    }
}

// Gouraud spans: transmission from colour 1, colour from colour 2, depth
// from 1/w at each column.
template <bool doublePrecision> void ShadeGouraudSpan(NGL_DRAW_SPAN_STATE *span)
{
    PrefetchDepths(span);
    ColorWalk colors(span);
    const int32_t records = RecordCount(span);
    const NGL_SPAN_SSE_STATE &sse = span->sse;
    for (int32_t i = 0; i < records; ++i)
    {
        NGL_PIXEL_PAIR &pair = span->spanBuffer[i];
        for (int pixel = 0; pixel < 2; ++pixel)
        {
            // Depth is computed from the column number and not accumulated, so no rounding error
            // builds up along the row.
            const int32_t x = span->spanLeftEven + 2 * i + pixel;
            if (doublePrecision)
            {
                const double r = sse.oneOverWD + (double(x) + 0.5) * sse.oneOverWStepXD;
                DepthOf(pair, pixel) = float(sse.depthScaleD / r);
            }
            else
            {
                const float r = span->oneOverW + float(x) * span->oneOverWStepX;
                DepthOf(pair, pixel) = span->depthScale * RefinedReciprocal(r);
            }
            int16_t d[4], e[4];
            colors.At(pixel, d, e);
            for (int k = 0; k < 4; ++k)
            {
                // The arithmetic shift keeps the sign, so negative colours reach Pack as negative
                // numbers and become 0.
                TransmissionOf(pair, pixel)[k] = Pack(d[k] >> 7);
                ColorOf(pair, pixel)[k] = Pack(e[k] >> 7);
            }
        }
        colors.NextRecord();
    }
}

bool FullTexture(const NGL_IMAGE_INFO *image)
{
    // The header size is tested before the later fields are read, so a shorter header is rejected
    // without touching them. Positive sizes are what the clamps and WrapMask depend on, and the
    // pitch must survive the cast to int16_t.
    return image != nullptr && image->headerSize >= NGL_IMAGE_FULL_HEADER_SIZE && image->bitsPerPixel == 32 &&
           image->pixels != nullptr && image->rowTable != nullptr && image->width > 0 && image->height > 0 &&
           image->bytesPerLine >= -32768 && image->bytesPerLine <= 32767;
}

// A wrap mask that keeps coordinates inside the image: an image of
// 2^k - 1 texels carries the mask 2^k - 1, one past its last texel.
uint16_t WrapMask(uint32_t mask, int32_t size)
{
    // Halving keeps a mask of the form 2^k - 1 in that form. An image 63 wide with mask 63 ends
    // with 31 and repeats its first 32 texels; one 64 wide keeps 63. The size must be at least 1,
    // and size 1 gives mask 0.
    while (mask > uint32_t(size - 1))
        mask >>= 1;
    return uint16_t(mask);
}

} // namespace

// Defines each kernel twice, the second time with the suffix Double that NGL_SHADE_TABLE appends,
// so every table entry needs both names.
#define NGL_SHADE_PAIR(name, fetch, output)                                                                            \
    void name(NGL_DRAW_SPAN_STATE *span)                                                                               \
    {                                                                                                                  \
        ShadeTextured<SingleStep, Fetch::fetch, Output::output>(span);                                                 \
    }                                                                                                                  \
    void name##Double(NGL_DRAW_SPAN_STATE *span)                                                                       \
    {                                                                                                                  \
        ShadeTextured<DoubleStep, Fetch::fetch, Output::output>(span);                                                 \
    }

NGL_SHADE_PAIR(ShadeTexClamp, Clamp, Unlit)
NGL_SHADE_PAIR(ShadeTexClampFiltered, ClampFiltered, Unlit)
NGL_SHADE_PAIR(ShadeTexWrap, Wrap, Unlit)
NGL_SHADE_PAIR(ShadeTexWrapFiltered, WrapFiltered, Unlit)
NGL_SHADE_PAIR(ShadeLitTexClamp, Clamp, Lit)
NGL_SHADE_PAIR(ShadeLitTexClampAlpha, Clamp, LitAlpha)
NGL_SHADE_PAIR(ShadeLitTexClampFiltered, ClampFiltered, Lit)
NGL_SHADE_PAIR(ShadeLitTexClampFilteredAlpha, ClampFiltered, LitAlpha)
NGL_SHADE_PAIR(ShadeLitTexWrap, Wrap, Lit)
NGL_SHADE_PAIR(ShadeLitTexWrapAlpha, Wrap, LitAlpha)
NGL_SHADE_PAIR(ShadeLitTexWrapDual, Wrap, LitDual)
NGL_SHADE_PAIR(ShadeLitTexWrapFiltered, WrapFiltered, Lit)
NGL_SHADE_PAIR(ShadeLitTexWrapFilteredAlpha, WrapFiltered, LitAlpha)

#undef NGL_SHADE_PAIR

void ShadeGouraud(NGL_DRAW_SPAN_STATE *span)
{
    ShadeGouraudSpan<false>(span);
}

void ShadeGouraudDouble(NGL_DRAW_SPAN_STATE *span)
{
    ShadeGouraudSpan<true>(span);
}

// Sixteen entries of one precision, then the same in double precision.
#define NGL_SHADE_TABLE(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15)                        \
    {e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e0##Double, e1##Double, e2##Double,       \
     e3##Double, e4##Double, e5##Double, e6##Double, e7##Double, e8##Double, e9##Double, e10##Double, e11##Double,   \
     e12##Double, e13##Double, e14##Double, e15##Double}

// The unlit kernels test the texture's alpha flag themselves and draw no
// second texture.
const NGLDrawSpanKernel nglSpanShadeTableUnlit[32] = NGL_SHADE_TABLE(
    ShadeTexClamp, ShadeTexClamp, ShadeTexClampFiltered, ShadeTexClampFiltered, ShadeTexWrap, ShadeTexWrap,
    ShadeTexWrapFiltered, ShadeTexWrapFiltered, ShadeTexClamp, ShadeTexClamp, ShadeTexClampFiltered,
    ShadeTexClampFiltered, ShadeTexWrap, ShadeTexWrap, ShadeTexWrapFiltered, ShadeTexWrapFiltered);

// The second texture serves lit, wrapped primitives without texture alpha,
// and then always nearest.
const NGLDrawSpanKernel nglSpanShadeTableLit[32] = NGL_SHADE_TABLE(
    ShadeLitTexClamp, ShadeLitTexClampAlpha, ShadeLitTexClampFiltered, ShadeLitTexClampFilteredAlpha,
    ShadeLitTexWrap, ShadeLitTexWrapAlpha, ShadeLitTexWrapFiltered, ShadeLitTexWrapFilteredAlpha, ShadeLitTexClamp,
    ShadeLitTexClampAlpha, ShadeLitTexClampFiltered, ShadeLitTexClampFilteredAlpha, ShadeLitTexWrapDual,
    ShadeLitTexWrapAlpha, ShadeLitTexWrapDual, ShadeLitTexWrapFilteredAlpha);

#undef NGL_SHADE_TABLE

uint32_t nglSpanShadeIndex(uint32_t texFormatFlags, uint32_t primFlags, bool secondTexture, uint32_t renderFlags)
{
    // The bits follow the order of the tables: alpha changes fastest, then filtered, wrapped and
    // second texture, with double precision choosing the upper sixteen entries. A change to one
    // order must be made in the other.
    uint32_t index = 0;
    if ((texFormatFlags & NGL_TEXTURE_HAS_ALPHA) != 0)
        index |= NGL_SHADE_INDEX_ALPHA;
    if ((primFlags & N3D_SURFACE_FILTERED) != 0)
        index |= NGL_SHADE_INDEX_FILTERED;
    if ((primFlags & N3D_SURFACE_WRAPPED) != 0)
        index |= NGL_SHADE_INDEX_WRAPPED;
    if (secondTexture)
        index |= NGL_SHADE_INDEX_SECOND;
    // Double precision needs both the render flag and a primitive that does not carry
    // NGL_PRIMITIVE_NO_Z.
    if ((renderFlags & 0x100) != 0 && (primFlags & NGL_PRIMITIVE_NO_Z) == 0)
        index |= NGL_SHADE_INDEX_DOUBLE;
    return index;
}

NGLDrawSpanKernel nglChooseSpanShadeKernel(uint32_t texFormatFlags, uint32_t primFlags, bool secondTexture,
                                           uint32_t renderFlags)
{
    const uint32_t index = nglSpanShadeIndex(texFormatFlags, primFlags, secondTexture, renderFlags);
    // Untextured primitives use only the precision bit of the index; the texture bits are ignored.
    if ((primFlags & N3D_SURFACE_TEXTURED) == 0)
        return (index & NGL_SHADE_INDEX_DOUBLE) != 0 ? ShadeGouraudDouble : ShadeGouraud;
    // Any of the low eight primitive flags selects the lit table. Both tables share one index
    // layout, so the same index fits either.
    return ((primFlags & 0xFF) != 0 ? nglSpanShadeTableLit : nglSpanShadeTableUnlit)[index];
}

int32_t nglSetSpanTexturesSse(NGL_DRAW_SPAN_STATE *span, const NGL_IMAGE_INFO *texture,
                              const NGL_IMAGE_INFO *texture2)
{
    NGL_SPAN_SSE_STATE &d = span->sse;
    // Everything is cleared before any check, so a null or rejected texture leaves no pointers
    // from the previous primitive behind.
    span->texRows = span->tex2Rows = nullptr;
    span->tex2Present = 0;
    span->texFormatFlags = 0;
    span->texWidth = span->texHeight = 0;
    std::fill(d.texWrapMask, d.texWrapMask + 4, 0);
    std::fill(d.texClampBias, d.texClampBias + 4, 0);
    std::fill(d.texAddressMul, d.texAddressMul + 4, 0);
    std::fill(d.tex2WrapMask, d.tex2WrapMask + 4, 0);
    std::fill(d.tex2AddressMul, d.tex2AddressMul + 4, 0);
    d.texBase[0] = d.texBase[1] = d.tex2Base[0] = d.tex2Base[1] = nullptr;
    // Without a first texture the call succeeds and a second one is ignored.
    if (texture == nullptr)
        return 0;
    // The kernels form texel addresses from signed 16-bit multipliers: a
    // pitch outside that range would address outside the texture's rows.
    if (!FullTexture(texture) || (texture2 != nullptr && !FullTexture(texture2)))
        return 3;
    // Row tables and pixels are borrowed, not copied, so the images must outlive every kernel run
    // on this span.
    span->texRows = reinterpret_cast<const uint32_t *const *>(texture->rowTable);
    span->texWidth = texture->width;
    span->texHeight = texture->height;
    const uint16_t widthMask = WrapMask(texture->widthMask, texture->width);
    const uint16_t heightMask = WrapMask(texture->heightMask, texture->height);
    span->texWrapMask[0] = widthMask;
    span->texWrapMask[1] = heightMask;
    span->texFormatFlags = texture->format;
    // Width and height values alternate and are stored twice, one pair for each pixel of a record.
    // The scalar fetches here read only the first pair.
    for (int k = 0; k < 4; k += 2)
    {
        d.texWrapMask[k] = widthMask;
        d.texWrapMask[k + 1] = heightMask;
        d.texClampBias[k] = uint16_t(0xFFFF - (texture->width - 1));
        d.texClampBias[k + 1] = uint16_t(0xFFFF - (texture->height - 1));
        d.texAddressMul[k] = 4;
        d.texAddressMul[k + 1] = int16_t(texture->bytesPerLine);
    }
    d.texBase[0] = d.texBase[1] = texture->pixels;
    if (texture2 != nullptr)
    {
        span->tex2Rows = reinterpret_cast<const uint32_t *const *>(texture2->rowTable);
        span->tex2Present = 1;
        for (int k = 0; k < 4; k += 2)
        {
            // The second texture gets its own masks, so it may differ in size from the first and
            // repeat at its own period.
            d.tex2WrapMask[k] = WrapMask(texture2->widthMask, texture2->width);
            d.tex2WrapMask[k + 1] = WrapMask(texture2->heightMask, texture2->height);
            d.tex2AddressMul[k] = 4;
            d.tex2AddressMul[k + 1] = int16_t(texture2->bytesPerLine);
        }
        d.tex2Base[0] = d.tex2Base[1] = texture2->pixels;
    }
    return 0;
}
