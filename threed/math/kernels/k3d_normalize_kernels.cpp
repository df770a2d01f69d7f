// k3dNormalizeVectors four vectors a step (SSE2): the squares and sums in
// single precision in the scalar order, the root and the reciprocal in
// double (sqrtpd and divpd round correctly, as sqrtsd and divsd do), the
// reciprocal rounded once to float.  So every vector comes out as
// K3DNormalizeVector makes it, bit for bit; a group holding a vector
// whose sum of squares is zero, not a number or below the normal range
// takes that routine itself.
#include "threed/math/k3d_precision.h"
#include "threed/math/k3d_vertex_kernels.h"

#include <emmintrin.h>

#include <limits>

namespace {

void NormalizeOne(K3DFloatVector4 &v)
{
    K3DFloatVector u(v.x, v.y, v.z);
    K3DNormalizeVector(u);
    v.x = u.x;
    v.y = u.y;
    v.z = u.z;
}

} // namespace

void k3dNormalizeVectors(K3DFloatVector4 *pVectors, uint32_t n)
{
    float *p = &pVectors[0].x;
    const __m128 smallest = _mm_set1_ps(std::numeric_limits<float>::min());
    const __m128d one = _mm_set1_pd(1.0);
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4, p += 16)
    {
        __m128 x = _mm_loadu_ps(p), y = _mm_loadu_ps(p + 4), z = _mm_loadu_ps(p + 8), w = _mm_loadu_ps(p + 12);
        _MM_TRANSPOSE4_PS(x, y, z, w);
        const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)), _mm_mul_ps(z, z));
        // Every lane at least the smallest normal number (false for NaN).
        if (_mm_movemask_ps(_mm_cmpge_ps(sum, smallest)) != 0xF)
        {
            for (uint32_t k = 0; k < 4; ++k)
                NormalizeOne(pVectors[i + k]);
            continue;
        }
        const __m128d lo = _mm_div_pd(one, _mm_sqrt_pd(_mm_cvtps_pd(sum)));
        const __m128d hi = _mm_div_pd(one, _mm_sqrt_pd(_mm_cvtps_pd(_mm_movehl_ps(sum, sum))));
        const __m128 r = _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
        x = _mm_mul_ps(x, r);
        y = _mm_mul_ps(y, r);
        z = _mm_mul_ps(z, r);
        _MM_TRANSPOSE4_PS(x, y, z, w);
        _mm_storeu_ps(p, x);
        _mm_storeu_ps(p + 4, y);
        _mm_storeu_ps(p + 8, z);
        _mm_storeu_ps(p + 12, w);
    }
    for (; i < n; ++i)
        NormalizeOne(pVectors[i]);
}
