// The depth sort's words four at a time with SSE2: the same bits as
// k3dDepthWord makes for each key.
#include "threed/composer/kernels/k3d_instance_depth_words.h"

#include <emmintrin.h>

namespace KovaraGL {

// The depth sort's words of n keys, four at a time: the key's index above
// its depth word, as DepthWord makes it; each key's place in keyAt is its
// index.  Answers the bits in which some depth word differs from the first.
__attribute__((target("sse2"))) uint32_t k3dMakeDepthWords(const K3DInstanceDepthKey *pKeys, int32_t n, uint64_t *pWords, int32_t *pKeyAt)
{
    static_assert(sizeof(K3DInstanceDepthKey) == 8, "a key is a depth and a place");
    if (n <= 0)
        return 0;
    const uint32_t first = k3dDepthWord(pKeys[0].fpDepth);
    int32_t k = 0;
    const __m128i magnitudeMask = _mm_set1_epi32(0x7FFFFFFF), infinity = _mm_set1_epi32(0x7F800000);
    const __m128i negativeInfinity = _mm_set1_epi32((int32_t)0xFF800000u), sign = _mm_set1_epi32(INT32_MIN);
    const __m128i four = _mm_set1_epi32(4), firstWord = _mm_set1_epi32((int32_t)first);
    __m128i index = _mm_setr_epi32(0, 1, 2, 3), varying = _mm_setzero_si128();
    for (; k + 4 <= n; k += 4)
    {
        const __m128 a = _mm_loadu_ps(&pKeys[k].fpDepth), b = _mm_loadu_ps(&pKeys[k + 2].fpDepth);
        __m128i bits = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128i magnitude = _mm_and_si128(bits, magnitudeMask);
        // NaN becomes -infinity, -0 becomes 0.
        const __m128i nan = _mm_cmpgt_epi32(magnitude, infinity);
        const __m128i zero = _mm_cmpeq_epi32(magnitude, _mm_setzero_si128());
        bits = _mm_or_si128(_mm_andnot_si128(_mm_or_si128(nan, zero), bits), _mm_and_si128(nan, negativeInfinity));
        // ~(bits ^ (sign spread | sign bit)).
        const __m128i flip = _mm_or_si128(_mm_srai_epi32(bits, 31), sign);
        const __m128i word = _mm_xor_si128(_mm_xor_si128(bits, flip), _mm_set1_epi32(-1));
        varying = _mm_or_si128(varying, _mm_xor_si128(word, firstWord));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pWords + k), _mm_unpacklo_epi32(word, index));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pWords + k + 2), _mm_unpackhi_epi32(word, index));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pKeyAt + k), index);
        index = _mm_add_epi32(index, four);
    }
    varying = _mm_or_si128(varying, _mm_shuffle_epi32(varying, _MM_SHUFFLE(1, 0, 3, 2)));
    varying = _mm_or_si128(varying, _mm_shuffle_epi32(varying, _MM_SHUFFLE(2, 3, 0, 1)));
    uint32_t nVarying = (uint32_t)_mm_cvtsi128_si32(varying);
    for (; k < n; ++k)
    {
        const uint32_t word = k3dDepthWord(pKeys[k].fpDepth);
        nVarying |= word ^ first;
        pWords[k] = (uint64_t)(uint32_t)k << 32 | word;
        pKeyAt[k] = k;
    }
    return nVarying;
}

} // namespace KovaraGL
