// The vector array kernels four vectors a step (SSE2): k3dNormalizeVectors
// and the reading of float triples through a float matrix
// (k3dTransformFloat3, k3dTransformNormalizeFloat3).  Squares, products
// and sums are taken in single precision in the scalar order, the roots and
// reciprocals of the normalisation in double (sqrtpd and divpd round
// correctly, as sqrtsd and divsd do), each reciprocal rounded once to
// float.  So every vector comes out as K3DFloatMatrix::TransformVectors and
// K3DNormalizeVector make it, bit for bit; a group holding a vector whose
// sum of squares is zero, not a number or below the normal range takes
// that routine itself.
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_precision.h"
#include "threed/math/k3d_vertex_kernels.h"

#include <emmintrin.h>

#include <cstring>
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

// x, y, z of four vectors (one a lane each) scaled to unit length; false,
// with nothing changed, when a lane's sum of squares is not at least the
// smallest normal float (zero, tiny or NaN).
inline bool NormalizeLanes(__m128 &x, __m128 &y, __m128 &z)
{
    const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)), _mm_mul_ps(z, z));
    if (_mm_movemask_ps(_mm_cmpge_ps(sum, _mm_set1_ps(std::numeric_limits<float>::min()))) != 0xF)
        return false;
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d lo = _mm_div_pd(one, _mm_sqrt_pd(_mm_cvtps_pd(sum)));
    const __m128d hi = _mm_div_pd(one, _mm_sqrt_pd(_mm_cvtps_pd(_mm_movehl_ps(sum, sum))));
    const __m128 r = _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
    x = _mm_mul_ps(x, r);
    y = _mm_mul_ps(y, r);
    z = _mm_mul_ps(z, r);
    return true;
}

// M·s + t of the float triple at p, in TransformVectors' order, w 0.
inline void TransformOne(K3DFloatVector4 &out, const uint8_t *p, const K3DFloatMatrix &m, const K3DFloatVector &t)
{
    float s[3];
    std::memcpy(s, p, sizeof(s));
    out.x = s[0] * m.m00 + s[1] * m.m01 + s[2] * m.m02 + t.x;
    out.y = s[0] * m.m10 + s[1] * m.m11 + s[2] * m.m12 + t.y;
    out.z = s[0] * m.m20 + s[1] * m.m21 + s[2] * m.m22 + t.z;
    out.w = 0;
}

template <bool Normalize>
void TransformFloat3(K3DFloatVector4 *pDst, const uint8_t *pSrc, uint32_t nStride, uint32_t n, const K3DFloatMatrix &m,
                     const K3DFloatVector &t)
{
    uint32_t i = 0;
    // Sixteen bytes are read at each triple, so the last one, whose next
    // four bytes may lie past the source, is left to the tail; so are all
    // when a stride below twelve would let the triples overlap.
    if (nStride >= 12)
    {
        const __m128 m00 = _mm_set1_ps(m.m00), m01 = _mm_set1_ps(m.m01), m02 = _mm_set1_ps(m.m02);
        const __m128 m10 = _mm_set1_ps(m.m10), m11 = _mm_set1_ps(m.m11), m12 = _mm_set1_ps(m.m12);
        const __m128 m20 = _mm_set1_ps(m.m20), m21 = _mm_set1_ps(m.m21), m22 = _mm_set1_ps(m.m22);
        const __m128 tx = _mm_set1_ps(t.x), ty = _mm_set1_ps(t.y), tz = _mm_set1_ps(t.z);
        // TransformVectors' vector path scales its results by one.
        const __m128 one = _mm_set1_ps(1.0f);
        for (; i + 4 < n; i += 4)
        {
            const uint8_t *p = pSrc + static_cast<size_t>(i) * nStride;
            __m128 x = _mm_loadu_ps(reinterpret_cast<const float *>(p));
            __m128 y = _mm_loadu_ps(reinterpret_cast<const float *>(p + nStride));
            __m128 z = _mm_loadu_ps(reinterpret_cast<const float *>(p + 2 * static_cast<size_t>(nStride)));
            __m128 w = _mm_loadu_ps(reinterpret_cast<const float *>(p + 3 * static_cast<size_t>(nStride)));
            _MM_TRANSPOSE4_PS(x, y, z, w);
            __m128 rx = _mm_mul_ps(
                _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(x, m00), _mm_mul_ps(y, m01)), _mm_mul_ps(z, m02)), tx),
                one);
            __m128 ry = _mm_mul_ps(
                _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(x, m10), _mm_mul_ps(y, m11)), _mm_mul_ps(z, m12)), ty),
                one);
            __m128 rz = _mm_mul_ps(
                _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(x, m20), _mm_mul_ps(y, m21)), _mm_mul_ps(z, m22)), tz),
                one);
            const bool bPacked = !Normalize || NormalizeLanes(rx, ry, rz);
            __m128 rw = _mm_setzero_ps();
            _MM_TRANSPOSE4_PS(rx, ry, rz, rw);
            float *pOut = &pDst[i].x;
            _mm_storeu_ps(pOut, rx);
            _mm_storeu_ps(pOut + 4, ry);
            _mm_storeu_ps(pOut + 8, rz);
            _mm_storeu_ps(pOut + 12, rw);
            if (!bPacked)
                for (uint32_t k = 0; k < 4; ++k)
                    NormalizeOne(pDst[i + k]);
        }
    }
    for (; i < n; ++i)
    {
        TransformOne(pDst[i], pSrc + static_cast<size_t>(i) * nStride, m, t);
        if (Normalize)
            NormalizeOne(pDst[i]);
    }
}

} // namespace

void k3dNormalizeVectors(K3DFloatVector4 *pVectors, uint32_t n)
{
    float *p = &pVectors[0].x;
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4, p += 16)
    {
        __m128 x = _mm_loadu_ps(p), y = _mm_loadu_ps(p + 4), z = _mm_loadu_ps(p + 8), w = _mm_loadu_ps(p + 12);
        _MM_TRANSPOSE4_PS(x, y, z, w);
        if (!NormalizeLanes(x, y, z))
        {
            for (uint32_t k = 0; k < 4; ++k)
                NormalizeOne(pVectors[i + k]);
            continue;
        }
        _MM_TRANSPOSE4_PS(x, y, z, w);
        _mm_storeu_ps(p, x);
        _mm_storeu_ps(p + 4, y);
        _mm_storeu_ps(p + 8, z);
        _mm_storeu_ps(p + 12, w);
    }
    for (; i < n; ++i)
        NormalizeOne(pVectors[i]);
}

void k3dTransformFloat3(K3DFloatVector4 *pDst, const uint8_t *pSrc, uint32_t nStride, uint32_t n,
                        const K3DFloatMatrix &m, const K3DFloatVector &t)
{
    TransformFloat3<false>(pDst, pSrc, nStride, n, m, t);
}

void k3dTransformNormalizeFloat3(K3DFloatVector4 *pDst, const uint8_t *pSrc, uint32_t nStride, uint32_t n,
                                 const K3DFloatMatrix &m)
{
    TransformFloat3<true>(pDst, pSrc, nStride, n, m, K3DFloatVector());
}
