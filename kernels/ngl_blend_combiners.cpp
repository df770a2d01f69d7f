// Blend-mode combiners: integer forms for every code, MMX forms for
// addition, subtraction, multiplication, colour dodge, cross-fade and
// alpha-weighted addition, and the combine table.
#include "kernels/ngl_blend_combiners.h"

#include "base/nsl_processor.h"
#include "kernels/ngl_pixel_word.h"

#include <mmintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#define NGL_MMX __attribute__((target("mmx")))

namespace {

using Context = NGL_IMAGE_DRAW_CONTEXT;

constexpr std::array<uint32_t, 256> MakeDodgeTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t s = 0; s < 255; ++s)
        table[s] = 16384 / (255 - s);
    table[255] = 16384;
    return table;
}

constexpr std::array<uint32_t, 256> kDodge = MakeDodgeTable();

uint32_t Channel(uint32_t pixel, int i)
{
    return (pixel >> (8 * i)) & 0xFF;
}

// f on blue, green and red; the target's alpha kept.
template <class F> uint32_t ColourChannels(uint32_t s, uint32_t d, F f)
{
    uint32_t out = d & 0xFF000000u;
    for (int i = 0; i < 3; ++i)
        out |= uint32_t(f(Channel(s, i), Channel(d, i))) << (8 * i);
    return out;
}

template <class F> uint32_t AllChannels(uint32_t s, uint32_t d, F f)
{
    uint32_t out = 0;
    for (int i = 0; i < 4; ++i)
        out |= uint32_t(f(Channel(s, i), Channel(d, i))) << (8 * i);
    return out;
}

// Each operation: Pixel combines a line-buffer pixel with a 32-bit target
// pixel, Grey (where the 8-bit column has the code) the line-buffer pixel's
// blue byte with a grey level.
uint32_t AddChannel(uint32_t s, uint32_t d)
{
    return std::min(255u, d + s);
}

uint32_t SubtractChannel(uint32_t s, uint32_t d)
{
    return d > s ? d - s : 0;
}

uint32_t MultiplyChannel(uint32_t s, uint32_t d)
{
    return ((s + 1) * d) >> 8;
}

uint32_t DodgeChannel(uint32_t s, uint32_t d)
{
    return std::min(255u, (d * kDodge[s]) >> 6);
}

uint32_t LightenChannel(uint32_t s, uint32_t d)
{
    return std::max(d, s);
}

uint32_t DarkenChannel(uint32_t s, uint32_t d)
{
    return std::min(d, s);
}

template <uint32_t (*F)(uint32_t, uint32_t)> struct ColourOp
{
    static uint32_t Pixel(const Context *, uint32_t s, uint32_t d) { return ColourChannels(s, d, F); }
    static uint32_t Grey(uint32_t s, uint32_t d) { return F(s, d); }
};

template <uint32_t (*F)(uint32_t, uint32_t)> struct AllOp
{
    static uint32_t Pixel(const Context *, uint32_t s, uint32_t d) { return AllChannels(s, d, F); }
    static uint32_t Grey(uint32_t s, uint32_t d) { return F(s, d); }
};

using Add = ColourOp<AddChannel>;
using Subtract = ColourOp<SubtractChannel>;
using Multiply = ColourOp<MultiplyChannel>;
using Dodge = ColourOp<DodgeChannel>;
using Lighten = AllOp<LightenChannel>;
using Darken = AllOp<DarkenChannel>;

struct Screen
{
    static uint32_t Pixel(const Context *, uint32_t s, uint32_t d)
    {
        return ColourChannels(s, d, [](uint32_t sc, uint32_t dc) { return 255 - (((256 - sc) * (255 - dc)) >> 8); });
    }
};

// The source was already scaled by 256 - t (the transparency filter runs
// first); the target is added at t/256.
struct CrossFade
{
    static uint32_t Pixel(const Context *context, uint32_t s, uint32_t d)
    {
        const uint8_t *weight = context->weightTable1;
        return AllChannels(s, d, [weight](uint32_t sc, uint32_t dc) { return std::min(255u, weight[dc] + sc); });
    }
};

struct AlphaWeightedAdd
{
    static uint32_t Pixel(const Context *, uint32_t s, uint32_t d)
    {
        const uint32_t a1 = (s >> 24) + 1;
        const uint32_t colour =
            ColourChannels(s, d, [a1](uint32_t sc, uint32_t dc) { return std::min(255u, ((dc * a1) >> 8) + sc); });
        return (colour & 0x00FFFFFFu) | (((d >> 24) * a1) >> 8) << 24;
    }
};

// Draws only where the target is opaque: the source scaled by the target's
// alpha, then over the target with the scaled alpha.
struct DestinationMaskedOver
{
    static uint32_t Pixel(const Context *, uint32_t s, uint32_t d)
    {
        const uint32_t d1 = (d >> 24) + 1;
        const uint32_t scaled = AllChannels(s, 0, [d1](uint32_t sc, uint32_t) { return (sc * d1) >> 8; });
        const uint32_t k = 256 - (scaled >> 24);
        return ColourChannels(scaled, d,
                              [k](uint32_t sc, uint32_t dc) { return std::min(255u, sc + ((dc * k) >> 8)); });
    }
};

// The integer forms from pixel first on; unsigned depth test.
template <class Op, bool WritesDepth>
void CombineFrom(Context *context, int32_t first, int32_t count, const uint32_t *source, uint8_t *target,
                 uint32_t *zRow)
{
    for (int32_t i = first; i < count; ++i)
    {
        if (!nglDepthPasses(context, zRow, i))
            continue;
        uint8_t *d = target + 4 * i;
        nglStorePixelWord(d, Op::Pixel(context, source[i], nglLoadPixelWord(d)));
        if (WritesDepth && zRow != nullptr)
            zRow[i] = context->drawParam32;
    }
}

template <class Op, bool WritesDepth>
void Combine32(Context *context, int32_t count, const uint32_t *source, uint8_t *target, uint32_t *zRow)
{
    CombineFrom<Op, WritesDepth>(context, 0, count, source, target, zRow);
}

template <class Op> void Combine8(Context *context, int32_t count, const uint32_t *source, uint8_t *target, uint32_t *zRow)
{
    for (int32_t i = 0; i < count; ++i)
        if (nglDepthPasses(context, zRow, i))
            target[i] = uint8_t(Op::Grey(source[i] & 0xFF, target[i]));
}

NGL_MMX __m64 Load64(const void *p)
{
    __m64 v;
    std::memcpy(&v, p, 8);
    return v;
}

NGL_MMX void Store64(void *p, __m64 v)
{
    std::memcpy(p, &v, 8);
}

// Per-pixel masks of two stored depths from the signed test
// (stored + 1) > depth.
NGL_MMX __m64 DepthMask(const uint32_t *z, __m64 depth)
{
    return _mm_cmpgt_pi32(_mm_add_pi32(Load64(z), _mm_set1_pi32(1)), depth);
}

// Four pixels a step with saturating byte arithmetic on blue, green and red;
// then single pixels.
template <bool Subtracts>
NGL_MMX void AddSubtractMmx(Context *context, int32_t count, const uint32_t *source, uint8_t *target, uint32_t *zRow)
{
    if (count <= 0)
        return;
    const __m64 colour = _mm_set1_pi32(0x00FFFFFF);
    const __m64 depth = _mm_set1_pi32(int32_t(context->drawParam32));
    const int32_t groups = count & ~3;
    for (int32_t i = 0; i < groups; i += 4)
        for (int32_t j = i; j < i + 4; j += 2)
        {
            __m64 s = _mm_and_si64(Load64(source + j), colour);
            if (zRow != nullptr)
                s = _mm_and_si64(s, DepthMask(zRow + j, depth));
            const __m64 d = Load64(target + 4 * j);
            Store64(target + 4 * j, Subtracts ? _mm_subs_pu8(d, s) : _mm_adds_pu8(d, s));
        }
    _mm_empty();
    CombineFrom<std::conditional_t<Subtracts, Subtract, Add>, false>(context, groups, count, source, target, zRow);
}

NGL_MMX void AddMmx(Context *context, int32_t count, const uint32_t *source, uint8_t *target, uint32_t *zRow)
{
    AddSubtractMmx<false>(context, count, source, target, zRow);
}

NGL_MMX void SubtractMmx(Context *context, int32_t count, const uint32_t *source, uint8_t *target, uint32_t *zRow)
{
    AddSubtractMmx<true>(context, count, source, target, zRow);
}

// Two pixels a step: the source alpha forced to 255 (a multiplication by
// 256 keeps the target's alpha), and a failing pixel's source made all ones.
NGL_MMX void MultiplyMmx(Context *context, int32_t count, const uint32_t *source, uint8_t *target, uint32_t *zRow)
{
    if (count <= 0)
        return;
    const __m64 alpha = _mm_set1_pi32(int32_t(0xFF000000u));
    const __m64 ones = _mm_set1_pi32(-1);
    const __m64 one = _mm_set1_pi16(1);
    const __m64 zero = _mm_setzero_si64();
    const __m64 depth = _mm_set1_pi32(int32_t(context->drawParam32));
    const int32_t pairs = count & ~1;
    for (int32_t i = 0; i < pairs; i += 2)
    {
        __m64 s = _mm_or_si64(Load64(source + i), alpha);
        if (zRow != nullptr)
            s = _mm_or_si64(s, _mm_andnot_si64(DepthMask(zRow + i, depth), ones));
        const __m64 d = Load64(target + 4 * i);
        const __m64 low =
            _mm_srli_pi16(_mm_mullo_pi16(_mm_add_pi16(_mm_unpacklo_pi8(s, zero), one), _mm_unpacklo_pi8(d, zero)), 8);
        const __m64 high =
            _mm_srli_pi16(_mm_mullo_pi16(_mm_add_pi16(_mm_unpackhi_pi8(s, zero), one), _mm_unpackhi_pi8(d, zero)), 8);
        Store64(target + 4 * i, _mm_packs_pu16(low, high));
    }
    _mm_empty();
    CombineFrom<Multiply, false>(context, pairs, count, source, target, zRow);
}

// One pixel a step: each channel in its own doubleword, multiplied by its
// dodge factor (64 for alpha) with a multiply-add, shifted right by 6 and
// saturated to a byte.
NGL_MMX void DodgeMmx(Context *context, int32_t count, const uint32_t *source, uint8_t *target, uint32_t *zRow)
{
    const __m64 zero = _mm_setzero_si64();
    for (int32_t i = 0; i < count; ++i)
    {
        if (!nglDepthPasses(context, zRow, i))
            continue;
        const uint32_t s = source[i];
        const __m64 factorLow = _mm_set_pi32(int32_t(kDodge[Channel(s, 1)]), int32_t(kDodge[Channel(s, 0)]));
        const __m64 factorHigh = _mm_set_pi32(64, int32_t(kDodge[Channel(s, 2)]));
        const __m64 words = _mm_unpacklo_pi8(_mm_cvtsi32_si64(int32_t(nglLoadPixelWord(target + 4 * i))), zero);
        const __m64 low = _mm_srli_pi32(_mm_madd_pi16(_mm_unpacklo_pi16(words, zero), factorLow), 6);
        const __m64 high = _mm_srli_pi32(_mm_madd_pi16(_mm_unpackhi_pi16(words, zero), factorHigh), 6);
        nglStorePixelWord(target + 4 * i, uint32_t(_mm_cvtsi64_si32(_mm_packs_pu16(_mm_packs_pi32(low, high), zero))));
    }
    _mm_empty();
}

// One pixel a step: the target's four bytes times t, shifted right by 8,
// plus the source with byte saturation.
NGL_MMX void CrossFadeMmx(Context *context, int32_t count, const uint32_t *source, uint8_t *target, uint32_t *zRow)
{
    const __m64 zero = _mm_setzero_si64();
    const __m64 weight = _mm_set1_pi16(int16_t(context->transparency));
    for (int32_t i = 0; i < count; ++i)
    {
        if (!nglDepthPasses(context, zRow, i))
            continue;
        const __m64 d = _mm_unpacklo_pi8(_mm_cvtsi32_si64(int32_t(nglLoadPixelWord(target + 4 * i))), zero);
        const __m64 scaled = _mm_packs_pu16(_mm_srli_pi16(_mm_mullo_pi16(d, weight), 8), zero);
        nglStorePixelWord(target + 4 * i, uint32_t(_mm_cvtsi64_si32(_mm_adds_pu8(scaled, _mm_cvtsi32_si64(int32_t(source[i]))))));
        if (zRow != nullptr)
            zRow[i] = context->drawParam32;
    }
    _mm_empty();
}

// One pixel a step: the target's four words times A + 1, shifted right by
// 8, plus the source's colour words (alpha word cleared) with saturation.
NGL_MMX void AlphaWeightedAddMmx(Context *context, int32_t count, const uint32_t *source, uint8_t *target,
                                 uint32_t *zRow)
{
    const __m64 zero = _mm_setzero_si64();
    for (int32_t i = 0; i < count; ++i)
    {
        if (!nglDepthPasses(context, zRow, i))
            continue;
        const uint32_t s = source[i];
        const __m64 weight = _mm_set1_pi16(int16_t((s >> 24) + 1));
        const __m64 d = _mm_unpacklo_pi8(_mm_cvtsi32_si64(int32_t(nglLoadPixelWord(target + 4 * i))), zero);
        const __m64 colour = _mm_unpacklo_pi8(_mm_cvtsi32_si64(int32_t(s & 0x00FFFFFFu)), zero);
        const __m64 sum = _mm_adds_pu16(_mm_srli_pi16(_mm_mullo_pi16(d, weight), 8), colour);
        nglStorePixelWord(target + 4 * i, uint32_t(_mm_cvtsi64_si32(_mm_packs_pu16(sum, zero))));
        if (zRow != nullptr)
            zRow[i] = context->drawParam32;
    }
    _mm_empty();
}

constexpr NGLCombineKernel kTable[NGL_BLEND_CODES][NGL_BLEND_COLUMNS] = {
    {AddMmx, Combine32<Add, false>, Combine8<Add>},
    {SubtractMmx, Combine32<Subtract, false>, Combine8<Subtract>},
    {MultiplyMmx, Combine32<Multiply, false>, Combine8<Multiply>},
    {DodgeMmx, Combine32<Dodge, false>, Combine8<Dodge>},
    {Combine32<Lighten, false>, Combine32<Lighten, false>, Combine8<Lighten>},
    {Combine32<Darken, false>, Combine32<Darken, false>, Combine8<Darken>},
    {Combine32<Screen, false>, Combine32<Screen, false>, nullptr},
    {nullptr, nullptr, nullptr},
    {CrossFadeMmx, Combine32<CrossFade, true>, nullptr},
    {AlphaWeightedAddMmx, Combine32<AlphaWeightedAdd, true>, nullptr},
    {Combine32<DestinationMaskedOver, true>, Combine32<DestinationMaskedOver, true>, nullptr},
    {nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr},
};

} // namespace

NSL_API NGLCombineKernel nglGetBlendCombiner(uint32_t code, uint32_t column)
{
    const uint32_t index = code & 0x7F;
    if (index >= NGL_BLEND_CODES || column >= NGL_BLEND_COLUMNS)
        return nullptr;
    return kTable[index][column];
}

NSL_API const uint32_t *nglGetColorDodgeTable()
{
    return kDodge.data();
}
