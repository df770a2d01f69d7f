// The depth sort's words four at a time with SSE2: the same bits as
// k3dDepthWord makes for each key.
#include "threed/composer/kernels/k3d_instance_depth_words.h"

#include <emmintrin.h>

#include <climits>

namespace KovaraGL {

// The depth sort's words of n keys, four at a time: the key's index above
// its depth word, as DepthWord makes it.  Answers the bits in which some
// depth word differs from the first.
__attribute__((target("sse2"))) uint32_t k3dMakeDepthWords(const K3DInstanceDepthKey *pKeys, int32_t n,
                                                           uint64_t *pWords)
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
    }
    return nVarying;
}

__attribute__((target("sse2"))) void k3dSortFewPlaces(int32_t *pPlaces, int32_t *pKeys, int32_t n)
{
    if (n < 2 || n > k3dFewPlaces)
        return;
    // The places in vectors of four, the last filled up with INT32_MAX,
    // which no place reaches, so the filling is never counted as smaller.
    const int32_t nVectors = (n + 3) >> 2;
    alignas(16) int32_t padded[k3dFewPlaces];
    int32_t keys[k3dFewPlaces];
    for (int32_t k = 0; k < 4 * nVectors; ++k)
        padded[k] = k < n ? pPlaces[k] : INT32_MAX;
    for (int32_t k = 0; k < n; ++k)
        keys[k] = pKeys[k];
    __m128i v[k3dFewPlaces / 4];
    for (int32_t j = 0; j < nVectors; ++j)
        v[j] = _mm_load_si128(reinterpret_cast<const __m128i *>(padded + 4 * j));
    for (int32_t k = 0; k < n; ++k)
    {
        const __m128i x = _mm_set1_epi32(padded[k]);
        // Each smaller place adds -1 to its lane.
        __m128i count = _mm_setzero_si128();
        for (int32_t j = 0; j < nVectors; ++j)
            count = _mm_add_epi32(count, _mm_cmpgt_epi32(x, v[j]));
        count = _mm_add_epi32(count, _mm_shuffle_epi32(count, _MM_SHUFFLE(1, 0, 3, 2)));
        count = _mm_add_epi32(count, _mm_shuffle_epi32(count, _MM_SHUFFLE(2, 3, 0, 1)));
        const int32_t rank = -_mm_cvtsi128_si32(count);
        pPlaces[rank] = padded[k];
        pKeys[rank] = keys[k];
    }
}

} // namespace KovaraGL
