/*
 * Rewrites three float planes as weighted sums of their elements, in place and in double
 * precision. Planes that do not overlap go through an SSE2 loop in pairs, and a scalar loop
 * finishes the odd element or does the whole job when they do overlap.
 */
#include "kernels/ngl_color_planes.h"

#include <cstddef>
#include <emmintrin.h>

namespace {

// The digit in each name is the plane the weight multiplies. The Y weights add up to 1 and the U
// and V weights to 0, so three equal elements keep their value in plane 1 and give about 0 in the
// others.
constexpr double kY3 = 0.2916666666666667, kY2 = 0.5833333333333334, kY1 = 0.125;
constexpr double kU2 = -0.3333333333333333, kU3 = -0.16666666666666666, kU1 = 0.5;
constexpr double kV3 = 0.4722222222222222, kV2 = -0.3888888888888889, kV1 = -0.08333333333333333;

bool Overlaps(const float *a, const float *b, uint32_t count)
{
    const uintptr_t pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
    const uintptr_t bytes = static_cast<uintptr_t>(count) * sizeof(float);
    // The ranges are half open: planes that merely touch end to end do not count as overlapping.
    return pa < pb + bytes && pb < pa + bytes;
}

// Two floats widened to doubles, and back with one rounding each (the
// 64-bit integer loads and stores may alias anything).
__m128d LoadPair(const float *p)
{
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
}

void StorePair(float *p, __m128d values)
{
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_castps_si128(_mm_cvtpd_ps(values)));
}

} // namespace

NSL_API void ConvertPlanesToLumaChroma(float *pPlane1, float *pPlane2, float *pPlane3, uint32_t count)
{
    uint32_t i = 0;
    // In overlapping planes a result written for one index may be an input of the next, which a
    // pair loaded in advance would miss.
    if (!Overlaps(pPlane1, pPlane2, count) && !Overlaps(pPlane1, pPlane3, count) && !Overlaps(pPlane2, pPlane3, count))
    {
        // Two elements a step: the same products and sums, in the same
        // order, as the one-at-a-time loop below.
        for (; i + 2 <= count; i += 2)
        {
            const __m128d x1 = LoadPair(pPlane1 + i);
            const __m128d x2 = LoadPair(pPlane2 + i);
            const __m128d x3 = LoadPair(pPlane3 + i);
            const __m128d y = _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_set1_pd(kY3), x3), _mm_mul_pd(_mm_set1_pd(kY2), x2)),
                                         _mm_mul_pd(_mm_set1_pd(kY1), x1));
            const __m128d u = _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_set1_pd(kU2), x2), _mm_mul_pd(_mm_set1_pd(kU3), x3)),
                                         _mm_mul_pd(_mm_set1_pd(kU1), x1));
            const __m128d v = _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_set1_pd(kV3), x3), _mm_mul_pd(_mm_set1_pd(kV2), x2)),
                                         _mm_mul_pd(_mm_set1_pd(kV1), x1));
            StorePair(pPlane1 + i, y);
            StorePair(pPlane2 + i, u);
            StorePair(pPlane3 + i, v);
        }
    }
    // With a count of 5 the pair loop stops at index 4 and this loop converts the last element.
    for (; i < count; ++i)
    {
        const double x1 = pPlane1[i], x2 = pPlane2[i], x3 = pPlane3[i];
        pPlane1[i] = static_cast<float>((kY3 * x3 + kY2 * x2) + kY1 * x1);
        pPlane2[i] = static_cast<float>((kU2 * x2 + kU3 * x3) + kU1 * x1);
        pPlane3[i] = static_cast<float>((kV3 * x3 + kV2 * x2) + kV1 * x1);
    }
}
