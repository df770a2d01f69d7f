// The instance culling with AVX, four instances a step in double precision:
// the same products, sums and comparisons as the two-lane kernel and the
// one-instance test (no fused multiply-add), so each lane decides as they
// do.  Called only where the processor and the system run AVX code; this
// file uses nothing from headers but plain data, so no shared inline code
// is compiled here with AVX instructions.
#pragma GCC target("avx")

#include "threed/composer/kernels/k3d_instance_cull_kernel.h"

#include <immintrin.h>

namespace KovaraGL {

namespace {

// The broadcast figures of a frame, read from memory by each step (eight
// registers hold far fewer).
struct CullConstants4
{
    __m256d G[3][3], t[3], P[4][3], nearZ, farZ, offset;
};

// For each four-bit culled mask: the visible lanes packed to the front
// (the rest repeat lane 0), and how many there are.
struct PackTable
{
    int32_t lanes[16][4];
    uint32_t kept[16];
};

constexpr PackTable MakePackTable()
{
    PackTable t{};
    for (int mask = 0; mask < 16; ++mask)
    {
        int k = 0;
        for (int l = 0; l < 4; ++l)
            if ((mask >> l & 1) == 0)
                t.lanes[mask][k++] = l;
        t.kept[mask] = (uint32_t)k;
        for (; k < 4; ++k)
            t.lanes[mask][k] = 0;
    }
    return t;
}

alignas(16) constexpr PackTable kPack = MakePackTable();

inline __m256d Dot3(__m256d a0, __m256d a1, __m256d a2, __m256d x, __m256d y, __m256d z)
{
    return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(a0, x), _mm256_mul_pd(a1, y)), _mm256_mul_pd(a2, z));
}

// Row r's translation component of four matrices, converted to double
// exactly.
inline __m256d LoadComponent(const K4DFloatMatrix *p, int r)
{
    const __m128 ab = _mm_unpacklo_ps(_mm_load_ss(&p[0].m[r][3]), _mm_load_ss(&p[1].m[r][3]));
    const __m128 cd = _mm_unpacklo_ps(_mm_load_ss(&p[2].m[r][3]), _mm_load_ss(&p[3].m[r][3]));
    return _mm256_cvtps_pd(_mm_movelh_ps(ab, cd));
}

// The culled mask of four lanes (bit l set: lane l culled) and their view
// depths, as the two-lane kernel's CullPair makes them.
template <bool bPlanes, bool bShared> inline int CullFour(const CullConstants4 &c, const K4DFloatMatrix *p, __m256d &vz)
{
    const __m256d x = LoadComponent(p, 0), y = LoadComponent(p, 1), z = LoadComponent(p, 2);
    const __m256d vx = _mm256_add_pd(Dot3(c.G[0][0], c.G[0][1], c.G[0][2], x, y, z), c.t[0]);
    const __m256d vy = _mm256_add_pd(Dot3(c.G[1][0], c.G[1][1], c.G[1][2], x, y, z), c.t[1]);
    vz = _mm256_add_pd(Dot3(c.G[2][0], c.G[2][1], c.G[2][2], x, y, z), c.t[2]);
    // The two-lane kernel's greater-than (ordered, signalling): false for
    // NaN, as the scalar comparison.
    __m256d culled = _mm256_or_pd(_mm256_cmp_pd(c.nearZ, vz, _CMP_GT_OS), _mm256_cmp_pd(vz, c.farZ, _CMP_GT_OS));
    if (bPlanes && bShared)
    {
        const __m256d ax = _mm256_mul_pd(c.P[0][0], vx), by = _mm256_mul_pd(c.P[2][1], vy);
        const __m256d p0 =
            _mm256_cmp_pd(_mm256_add_pd(_mm256_add_pd(ax, _mm256_mul_pd(c.P[0][1], vy)), _mm256_mul_pd(c.P[0][2], vz)),
                          c.offset, _CMP_GT_OS);
        const __m256d p1 =
            _mm256_cmp_pd(_mm256_add_pd(_mm256_add_pd(ax, _mm256_mul_pd(c.P[1][1], vy)), _mm256_mul_pd(c.P[1][2], vz)),
                          c.offset, _CMP_GT_OS);
        const __m256d p2 =
            _mm256_cmp_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(c.P[2][0], vx), by), _mm256_mul_pd(c.P[2][2], vz)),
                          c.offset, _CMP_GT_OS);
        const __m256d p3 =
            _mm256_cmp_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(c.P[3][0], vx), by), _mm256_mul_pd(c.P[3][2], vz)),
                          c.offset, _CMP_GT_OS);
        culled = _mm256_or_pd(_mm256_or_pd(culled, _mm256_or_pd(p0, p1)), _mm256_or_pd(p2, p3));
    }
    else if (bPlanes)
    {
        const __m256d p0 = _mm256_cmp_pd(Dot3(c.P[0][0], c.P[0][1], c.P[0][2], vx, vy, vz), c.offset, _CMP_GT_OS);
        const __m256d p1 = _mm256_cmp_pd(Dot3(c.P[1][0], c.P[1][1], c.P[1][2], vx, vy, vz), c.offset, _CMP_GT_OS);
        const __m256d p2 = _mm256_cmp_pd(Dot3(c.P[2][0], c.P[2][1], c.P[2][2], vx, vy, vz), c.offset, _CMP_GT_OS);
        const __m256d p3 = _mm256_cmp_pd(Dot3(c.P[3][0], c.P[3][1], c.P[3][2], vx, vy, vz), c.offset, _CMP_GT_OS);
        culled = _mm256_or_pd(_mm256_or_pd(culled, _mm256_or_pd(p0, p1)), _mm256_or_pd(p2, p3));
    }
    return _mm256_movemask_pd(culled);
}

template <bool bPlanes, bool bShared>
uint32_t CullAll4(const CullConstants4 &c, const K4DFloatMatrix *pMatrices, uint32_t n, uint32_t nFirstPlace,
                  K3DInstanceDepthKey *pKeys, uint32_t *pPlaces, uint32_t m)
{
    static_assert(sizeof(K3DInstanceDepthKey) == 8, "a key is a depth and a place");
    const __m128i steps = _mm_setr_epi32(0, 1, 2, 3);
    for (uint32_t i = 0; i + 4 <= n; i += 4)
    {
        __m256d vz;
        const int mask = CullFour<bPlanes, bShared>(c, pMatrices + i, vz);
        // The visible lanes packed to the front and all four written from
        // the next key place on; only the visible ones are counted.  The
        // keys and places hold at least as many entries as instances, and
        // m is at most the places tested before this step.
        const __m128i lanes = _mm_load_si128(reinterpret_cast<const __m128i *>(kPack.lanes[mask]));
        const __m128 depths = _mm_permutevar_ps(_mm256_cvtpd_ps(vz), lanes);
        const __m128i positions = _mm_add_epi32(_mm_set1_epi32((int32_t)m), steps);
        const __m128 low = _mm_unpacklo_ps(depths, _mm_castsi128_ps(positions));
        const __m128 high = _mm_unpackhi_ps(depths, _mm_castsi128_ps(positions));
        _mm_storeu_ps(reinterpret_cast<float *>(pKeys + m), low);
        _mm_storeu_ps(reinterpret_cast<float *>(pKeys + m + 2), high);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pPlaces + m),
                         _mm_add_epi32(lanes, _mm_set1_epi32((int32_t)(nFirstPlace + i))));
        m += kPack.kept[mask];
    }
    return m;
}

} // namespace

uint32_t k3dCullInstancesFourLane(const K3DInstanceCullFrame &f, const K4DFloatMatrix *pMatrices, uint32_t n,
                                  uint32_t nFirstPlace, K3DInstanceDepthKey *pKeys, uint32_t *pPlaces, uint32_t m,
                                  bool bShared)
{
    CullConstants4 c;
    for (int i = 0; i < 3; ++i)
    {
        for (int j = 0; j < 3; ++j)
            c.G[i][j] = _mm256_set1_pd(f.G[i][j]);
        c.t[i] = _mm256_set1_pd(f.t[i]);
    }
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j)
            c.P[i][j] = _mm256_set1_pd(f.planes[i][j]);
    c.nearZ = _mm256_set1_pd(f.nearZ);
    c.farZ = _mm256_set1_pd(f.farZ);
    c.offset = _mm256_set1_pd(f.offset);
    if (!f.bPlanes)
        m = CullAll4<false, false>(c, pMatrices, n, nFirstPlace, pKeys, pPlaces, m);
    else if (bShared)
        m = CullAll4<true, true>(c, pMatrices, n, nFirstPlace, pKeys, pPlaces, m);
    else
        m = CullAll4<true, false>(c, pMatrices, n, nFirstPlace, pKeys, pPlaces, m);
    // Clean upper halves before the caller's SSE code.
    _mm256_zeroupper();
    return m;
}

} // namespace KovaraGL
