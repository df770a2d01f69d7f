// The instance culling with SSE2, two instances a step in double precision:
// the same products, sums and comparisons as the one-instance test (false
// for NaN), so each lane decides as it does.
#include "threed/composer/kernels/k3d_instance_cull_kernel.h"

#include <emmintrin.h>

namespace KovaraGL {

namespace {

// a0 x + a1 y + a2 z, summed left to right.
inline __m128d Dot3(__m128d a0, __m128d a1, __m128d a2, __m128d x, __m128d y, __m128d z)
{
    return _mm_add_pd(_mm_add_pd(_mm_mul_pd(a0, x), _mm_mul_pd(a1, y)), _mm_mul_pd(a2, z));
}

} // namespace

uint32_t k3dCullInstances(const K3DInstanceCullFrame &f, const K4DFloatMatrix *pMatrices, uint32_t n,
                          uint32_t nFirstPlace, K3DInstanceDepthKey *pKeys, uint32_t *pPlaces, uint32_t m)
{
    __m128d G[3][3], t[3], P[4][3];
    for (int i = 0; i < 3; ++i)
    {
        for (int j = 0; j < 3; ++j)
            G[i][j] = _mm_set1_pd(f.G[i][j]);
        t[i] = _mm_set1_pd(f.t[i]);
    }
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j)
            P[i][j] = _mm_set1_pd(f.planes[i][j]);
    const __m128d nearZ = _mm_set1_pd(f.nearZ), farZ = _mm_set1_pd(f.farZ), offset = _mm_set1_pd(f.offset);
    for (uint32_t i = 0; i < n; i += 2)
    {
        const K4DFloatMatrix &a = pMatrices[i], &b = pMatrices[i + 1 < n ? i + 1 : i];
        const __m128d x = _mm_set_pd(b.m[0][3], a.m[0][3]);
        const __m128d y = _mm_set_pd(b.m[1][3], a.m[1][3]);
        const __m128d z = _mm_set_pd(b.m[2][3], a.m[2][3]);
        const __m128d vx = _mm_add_pd(Dot3(G[0][0], G[0][1], G[0][2], x, y, z), t[0]);
        const __m128d vy = _mm_add_pd(Dot3(G[1][0], G[1][1], G[1][2], x, y, z), t[1]);
        const __m128d vz = _mm_add_pd(Dot3(G[2][0], G[2][1], G[2][2], x, y, z), t[2]);
        __m128d culled = _mm_or_pd(_mm_cmpgt_pd(nearZ, vz), _mm_cmpgt_pd(vz, farZ));
        if (f.bPlanes)
            for (int p = 0; p < 4; ++p)
                culled = _mm_or_pd(culled, _mm_cmpgt_pd(Dot3(P[p][0], P[p][1], P[p][2], vx, vy, vz), offset));
        const int mask = _mm_movemask_pd(culled);
        double depth[2];
        _mm_storeu_pd(depth, vz);
        const uint32_t nLanes = i + 1 < n ? 2 : 1;
        for (uint32_t l = 0; l < nLanes; ++l)
        {
            // Written at the next place whatever the test; kept only when
            // visible.
            pKeys[m] = K3DInstanceDepthKey{(float)depth[l], (int32_t)m};
            pPlaces[m] = nFirstPlace + i + l;
            m += (uint32_t)(~mask >> l & 1);
        }
    }
    return m;
}

} // namespace KovaraGL
