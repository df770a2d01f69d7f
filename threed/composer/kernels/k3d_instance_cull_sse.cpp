// The instance culling with SSE2, two instances a step in double precision:
// the same products, sums and comparisons as the one-instance test (false
// for NaN), so each lane decides as it does.
#include "threed/composer/kernels/k3d_instance_cull_kernel.h"

#include <emmintrin.h>

#include <cstring>

namespace KovaraGL {

namespace {

// a0 x + a1 y + a2 z, summed left to right.
inline __m128d Dot3(__m128d a0, __m128d a1, __m128d a2, __m128d x, __m128d y, __m128d z)
{
    return _mm_add_pd(_mm_add_pd(_mm_mul_pd(a0, x), _mm_mul_pd(a1, y)), _mm_mul_pd(a2, z));
}

// The broadcast figures of a frame, read from memory by each step (eight
// registers hold far fewer).
struct CullConstants
{
    __m128d G[3][3], t[3], P[4][3], nearZ, farZ, offset;
};

// The three translation components of instances a and b, converted to
// double exactly.
inline void LoadTranslations(const K4DFloatMatrix &a, const K4DFloatMatrix &b, __m128d &x, __m128d &y, __m128d &z)
{
    x = _mm_cvtps_pd(_mm_unpacklo_ps(_mm_load_ss(&a.m[0][3]), _mm_load_ss(&b.m[0][3])));
    y = _mm_cvtps_pd(_mm_unpacklo_ps(_mm_load_ss(&a.m[1][3]), _mm_load_ss(&b.m[1][3])));
    z = _mm_cvtps_pd(_mm_unpacklo_ps(_mm_load_ss(&a.m[2][3]), _mm_load_ss(&b.m[2][3])));
}

// The culled mask of both lanes (bit l set: lane l culled) and their view
// depths.  With bShared the top and bottom planes have the same x
// coefficient and the left and right planes the same y coefficient (the
// view's planes have 0 there), so each of those products is made once and
// used by both planes: the same figures as two products.
template <bool bPlanes, bool bShared>
inline int CullPair(const CullConstants &c, __m128d x, __m128d y, __m128d z, __m128d &vz)
{
    const __m128d vx = _mm_add_pd(Dot3(c.G[0][0], c.G[0][1], c.G[0][2], x, y, z), c.t[0]);
    const __m128d vy = _mm_add_pd(Dot3(c.G[1][0], c.G[1][1], c.G[1][2], x, y, z), c.t[1]);
    vz = _mm_add_pd(Dot3(c.G[2][0], c.G[2][1], c.G[2][2], x, y, z), c.t[2]);
    __m128d culled = _mm_or_pd(_mm_cmpgt_pd(c.nearZ, vz), _mm_cmpgt_pd(vz, c.farZ));
    if (bPlanes && bShared)
    {
        const __m128d ax = _mm_mul_pd(c.P[0][0], vx), by = _mm_mul_pd(c.P[2][1], vy);
        const __m128d p0 =
            _mm_cmpgt_pd(_mm_add_pd(_mm_add_pd(ax, _mm_mul_pd(c.P[0][1], vy)), _mm_mul_pd(c.P[0][2], vz)), c.offset);
        const __m128d p1 =
            _mm_cmpgt_pd(_mm_add_pd(_mm_add_pd(ax, _mm_mul_pd(c.P[1][1], vy)), _mm_mul_pd(c.P[1][2], vz)), c.offset);
        const __m128d p2 =
            _mm_cmpgt_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(c.P[2][0], vx), by), _mm_mul_pd(c.P[2][2], vz)), c.offset);
        const __m128d p3 =
            _mm_cmpgt_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(c.P[3][0], vx), by), _mm_mul_pd(c.P[3][2], vz)), c.offset);
        culled = _mm_or_pd(_mm_or_pd(culled, _mm_or_pd(p0, p1)), _mm_or_pd(p2, p3));
    }
    else if (bPlanes)
    {
        const __m128d p0 = _mm_cmpgt_pd(Dot3(c.P[0][0], c.P[0][1], c.P[0][2], vx, vy, vz), c.offset);
        const __m128d p1 = _mm_cmpgt_pd(Dot3(c.P[1][0], c.P[1][1], c.P[1][2], vx, vy, vz), c.offset);
        const __m128d p2 = _mm_cmpgt_pd(Dot3(c.P[2][0], c.P[2][1], c.P[2][2], vx, vy, vz), c.offset);
        const __m128d p3 = _mm_cmpgt_pd(Dot3(c.P[3][0], c.P[3][1], c.P[3][2], vx, vy, vz), c.offset);
        culled = _mm_or_pd(_mm_or_pd(culled, _mm_or_pd(p0, p1)), _mm_or_pd(p2, p3));
    }
    return _mm_movemask_pd(culled);
}

template <bool bPlanes, bool bShared>
uint32_t CullAll(const CullConstants &c, const K4DFloatMatrix *pMatrices, uint32_t n, uint32_t nFirstPlace,
                 K3DInstanceDepthKey *pKeys, uint32_t *pPlaces, uint32_t m)
{
    uint32_t i = 0;
    for (; i + 1 < n; i += 2)
    {
        __m128d x, y, z, vz;
        LoadTranslations(pMatrices[i], pMatrices[i + 1], x, y, z);
        const int mask = CullPair<bPlanes, bShared>(c, x, y, z, vz);
        const __m128 depths = _mm_cvtpd_ps(vz);
        // Written at the next place whatever the test; kept only when
        // visible.
        pKeys[m] = K3DInstanceDepthKey{_mm_cvtss_f32(depths), (int32_t)m};
        pPlaces[m] = nFirstPlace + i;
        m += (uint32_t)(~mask & 1);
        pKeys[m] = K3DInstanceDepthKey{_mm_cvtss_f32(_mm_shuffle_ps(depths, depths, 1)), (int32_t)m};
        pPlaces[m] = nFirstPlace + i + 1;
        m += (uint32_t)(~mask >> 1 & 1);
    }
    if (i < n)
    {
        // The last of an odd count in both lanes.
        __m128d x, y, z, vz;
        LoadTranslations(pMatrices[i], pMatrices[i], x, y, z);
        const int mask = CullPair<bPlanes, bShared>(c, x, y, z, vz);
        pKeys[m] = K3DInstanceDepthKey{_mm_cvtss_f32(_mm_cvtpd_ps(vz)), (int32_t)m};
        pPlaces[m] = nFirstPlace + i;
        m += (uint32_t)(~mask & 1);
    }
    return m;
}

} // namespace

uint32_t k3dCullInstances(const K3DInstanceCullFrame &f, const K4DFloatMatrix *pMatrices, uint32_t n,
                          uint32_t nFirstPlace, K3DInstanceDepthKey *pKeys, uint32_t *pPlaces, uint32_t m)
{
    CullConstants c;
    for (int i = 0; i < 3; ++i)
    {
        for (int j = 0; j < 3; ++j)
            c.G[i][j] = _mm_set1_pd(f.G[i][j]);
        c.t[i] = _mm_set1_pd(f.t[i]);
    }
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j)
            c.P[i][j] = _mm_set1_pd(f.planes[i][j]);
    c.nearZ = _mm_set1_pd(f.nearZ);
    c.farZ = _mm_set1_pd(f.farZ);
    c.offset = _mm_set1_pd(f.offset);
    if (!f.bPlanes)
        return CullAll<false, false>(c, pMatrices, n, nFirstPlace, pKeys, pPlaces, m);
    // Compared as bits: the products are shared only where the
    // coefficients are the very same number.
    const bool bShared = std::memcmp(&f.planes[0][0], &f.planes[1][0], sizeof(double)) == 0 &&
                         std::memcmp(&f.planes[2][1], &f.planes[3][1], sizeof(double)) == 0;
    return bShared ? CullAll<true, true>(c, pMatrices, n, nFirstPlace, pKeys, pPlaces, m)
                   : CullAll<true, false>(c, pMatrices, n, nFirstPlace, pKeys, pPlaces, m);
}

} // namespace KovaraGL
