// The 32-bit blend rows with SSE2 (kgl_blend_rows.h).
#include "common/kovaragl/kernels/kgl_blend_rows.h"

#include <emmintrin.h>

namespace KovaraGL {

// Combines rows of 32-bit words four at a time, the arithmetic rows treating each word as four
// separate bytes. Multiplying and blending widen the bytes to 16-bit lanes, compute there and pack
// both halves back, while the adding rows stay in bytes and let the saturating add clamp. Loads
// and stores are unaligned, so a row may begin at any word. A count of 10 is answered with 8,
// leaving two pixels to the caller; filling and streaming finish their rows themselves, but
// streaming needs a closing fence after the last row.
__attribute__((target("sse2"))) uint32_t kglAddSaturatedRowSse2(uint32_t *d, const uint32_t *s, uint32_t count)
{
    uint32_t j = 0;
    for (; j + 4 <= count; j += 4)
    {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + j));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + j));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + j), _mm_adds_epu8(a, b));
    }
    return j;
}

// A white source keeps d under the rule too, so the scalar rule's skip
// needs no lane of its own.
__attribute__((target("sse2"))) uint32_t kglMultiplyRowSse2(uint32_t *d, const uint32_t *s, uint32_t count)
{
    const __m128i zero = _mm_setzero_si128();
    // Adding one to d makes 255 neutral: 200 times a source of 255 gives (201 * 255) >> 8 = 200,
    // where 200 * 255 would give 199.
    const __m128i one = _mm_set1_epi16(1);
    uint32_t j = 0;
    for (; j + 4 <= count; j += 4)
    {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + j));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + j));
        // The largest product, 256 * 255 = 65280, just fits an unsigned lane, so the low half of
        // the product is enough. The shift must be the logical one, since products from 32768 up
        // look negative to an arithmetic shift.
        const __m128i lo = _mm_srli_epi16(
            _mm_mullo_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, zero), one), _mm_unpacklo_epi8(b, zero)), 8);
        const __m128i hi = _mm_srli_epi16(
            _mm_mullo_epi16(_mm_add_epi16(_mm_unpackhi_epi8(a, zero), one), _mm_unpackhi_epi8(b, zero)), 8);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + j), _mm_packus_epi16(lo, hi));
    }
    return j;
}

__attribute__((target("sse2"))) uint32_t kglMultiplyColorRowSse2(uint32_t *d, uint32_t color, const uint32_t *s,
                                                                 uint32_t count)
{
    const __m128i zero = _mm_setzero_si128();
    // All four pixels of the filled register are equal, so its low half, widened and raised by one
    // just once, serves both halves of every group.
    const __m128i c = _mm_add_epi16(_mm_unpacklo_epi8(_mm_set1_epi32((int)color), zero), _mm_set1_epi16(1));
    uint32_t j = 0;
    for (; j + 4 <= count; j += 4)
    {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + j));
        const __m128i lo = _mm_srli_epi16(_mm_mullo_epi16(c, _mm_unpacklo_epi8(b, zero)), 8);
        const __m128i hi = _mm_srli_epi16(_mm_mullo_epi16(c, _mm_unpackhi_epi8(b, zero)), 8);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + j), _mm_packus_epi16(lo, hi));
    }
    return j;
}

namespace {

// kglBlendPremultipliedColor(under, over) on two pixels widened to 16-bit
// lanes: with k = 256 - alpha(over), each colour lane is
// min(255, over + (under * k) >> 8) and the alpha lane
// 255 - ((255 - alpha(under)) * k) >> 8.
__attribute__((target("sse2"))) inline __m128i BlendLanesSse2(__m128i under, __m128i over)
{
    // The arguments run from the highest lane down, so 0xFF lands in lanes 3 and 7, the alpha of
    // each pixel.
    const __m128i alphaLanes = _mm_set_epi16(0xFF, 0, 0, 0, 0xFF, 0, 0, 0);
    const __m128i colourLanes = _mm_set_epi16(0, -1, -1, -1, 0, -1, -1, -1);
    // Shuffling with 0xFF copies lane 3 of each half over that half, so each pixel is scaled by
    // its own alpha. k runs from 256 for a clear over to 1 for an opaque one.
    const __m128i k = _mm_sub_epi16(_mm_set1_epi16(256), _mm_shufflehi_epi16(_mm_shufflelo_epi16(over, 0xFF), 0xFF));
    // The exclusive or turns alpha into 255 - alpha and leaves colour alone. With both alphas 128,
    // (127 * 128) >> 8 = 63, and the second exclusive or gives 192.
    const __m128i t = _mm_srli_epi16(_mm_mullo_epi16(_mm_xor_si128(under, alphaLanes), k), 8);
    // The alpha of over is masked off because t already holds the finished alpha. Colour lanes may
    // reach 510 here; the caller's pack clamps them to 255.
    return _mm_add_epi16(_mm_and_si128(over, colourLanes), _mm_xor_si128(t, alphaLanes));
}

// Every pixel of the row as kglBlendPremultipliedColor(d, s) when bBack is
// false, kglBlendPremultipliedColor(s, d) when it is true.  The scalar rules'
// shortcuts (a clear or opaque pixel) give the same words as the rule itself.
template <bool bBack>
__attribute__((target("sse2"))) uint32_t BlendRowsSse2(uint32_t *d, const uint32_t *s, uint32_t count)
{
    const __m128i zero = _mm_setzero_si128();
    uint32_t j = 0;
    for (; j + 4 <= count; j += 4)
    {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + j));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + j));
        const __m128i under = bBack ? b : a;
        const __m128i over = bBack ? a : b;
        const __m128i lo = BlendLanesSse2(_mm_unpacklo_epi8(under, zero), _mm_unpacklo_epi8(over, zero));
        const __m128i hi = BlendLanesSse2(_mm_unpackhi_epi8(under, zero), _mm_unpackhi_epi8(over, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + j), _mm_packus_epi16(lo, hi));
    }
    return j;
}

} // namespace

uint32_t kglBlendRowSse2(uint32_t *d, const uint32_t *s, uint32_t count)
{
    return BlendRowsSse2<false>(d, s, count);
}

uint32_t kglBlendBackRowSse2(uint32_t *d, const uint32_t *s, uint32_t count)
{
    return BlendRowsSse2<true>(d, s, count);
}

__attribute__((target("sse2"))) uint32_t kglAddNeighboursRowSse2(uint32_t *d, const uint32_t *c, const uint32_t *s,
                                                                 const uint32_t *pAbove, const uint32_t *pBelow,
                                                                 uint32_t count)
{
    uint32_t j = 0;
    for (; j + 4 <= count; j += 4)
    {
        __m128i sum = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c + j));
        // This load reaches back into the group stored one step earlier, so if d were the same row
        // as s it would add pixels that have already grown.
        sum = _mm_adds_epu8(sum, _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + j - 1)));
        // For count 8 the last group loads s[5] to s[8], one word past the row.
        sum = _mm_adds_epu8(sum, _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + j + 1)));
        sum = _mm_adds_epu8(sum, _mm_loadu_si128(reinterpret_cast<const __m128i *>(pAbove + j)));
        sum = _mm_adds_epu8(sum, _mm_loadu_si128(reinterpret_cast<const __m128i *>(pBelow + j)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + j), sum);
    }
    return j;
}

__attribute__((target("sse2"))) void kglFillWordsSse2(uint32_t *d, uint32_t value, uint32_t count)
{
    const __m128i v = _mm_set1_epi32((int)value);
    uint32_t j = 0;
    for (; j + 4 <= count; j += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + j), v);
    for (; j < count; ++j)
        d[j] = value;
}

__attribute__((target("sse2"))) void kglStreamRowSse2(uint32_t *d, const uint32_t *s, uint32_t count, uint32_t words)
{
    uint32_t x = 0;
    for (; x < count; ++x)
        _mm_stream_si32(reinterpret_cast<int *>(d + x), (int)s[x]);
    // x carries on from the copy, so count 5 and words 8 clear d[5] to d[7], and words no greater
    // than count clears nothing.
    for (; x < words; ++x)
        _mm_stream_si32(reinterpret_cast<int *>(d + x), 0);
}

__attribute__((target("sse2"))) void kglStreamRowsDone()
{
    // Streaming stores are weakly ordered; without the fence another thread could see a later
    // store, such as a ready flag, before the pixels.
    _mm_sfence();
}

} // namespace KovaraGL
