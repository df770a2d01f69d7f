// The level-of-detail split with SSE: four instances a step, one lane each.
// The products and sums keep the order of the one-instance formulas written
// beside them, and the comparisons are the same (false for NaN), so every
// lane gives what a scalar single-precision loop gives.
#include "threed/items/kernels/k3d_lod_split_kernel.h"

#include <xmmintrin.h>

namespace KovaraGL {

namespace {

// The frame's figures, each in all four lanes, made once a call.
struct Lanes
{
    __m128 R[3][3], P[3], eye[3], top[3], front[3], topTop[3][3], topCross[3][3], scale[3];
    __m128 one, zero, signBit, minimumProjection, distance2, dipCosine;
    bool bBillboard, bTurn;

    explicit Lanes(const K3DLODSplitFrame &f)
    {
        for (int i = 0; i < 3; ++i)
        {
            for (int j = 0; j < 3; ++j)
            {
                R[i][j] = _mm_set1_ps(f.R[i][j]);
                topTop[i][j] = _mm_set1_ps(f.topTop[i][j]);
                topCross[i][j] = _mm_set1_ps(f.topCross[i][j]);
            }
            P[i] = _mm_set1_ps(f.P[i]);
            eye[i] = _mm_set1_ps(f.eye[i]);
            top[i] = _mm_set1_ps(f.top[i]);
            front[i] = _mm_set1_ps(f.frontInPlane[i]);
            scale[i] = _mm_set1_ps(f.scale[i]);
        }
        one = _mm_set1_ps(1.0f);
        zero = _mm_setzero_ps();
        signBit = _mm_set1_ps(-0.0f);
        minimumProjection = _mm_set1_ps(f.minimumProjection);
        distance2 = _mm_set1_ps(f.distance2);
        dipCosine = _mm_set1_ps(f.dipCosine);
        bBillboard = f.bBillboard;
        bTurn = f.bTurn;
    }
};

// a0 b0 + a1 b1 + a2 b2, summed left to right.
inline __m128 Dot3(__m128 a0, __m128 a1, __m128 a2, __m128 b0, __m128 b1, __m128 b2)
{
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(a0, b0), _mm_mul_ps(a1, b1)), _mm_mul_ps(a2, b2));
}

inline __m128 Select(__m128 mask, __m128 a, __m128 b)
{
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

// Element (i, 3) of four matrices.
inline __m128 Column3(const K4DFloatMatrix *const a[4], int i)
{
    return _mm_setr_ps(a[0]->m[i][3], a[1]->m[i][3], a[2]->m[i][3], a[3]->m[i][3]);
}

// How the matrices of one group of four turn: the translations, the
// cosine, the sine and one minus the cosine of the turn, the column
// scaling, and which lanes turn (bits; 15 for all four).
struct Turn
{
    __m128 t[3], c, s, oneMinusC, k[3], turn;
    int nTurn;
};

// Groups are worked on several at a time in passes, first the far lanes or
// the turns and then the copies: one group's chain of square roots and
// divisions is long, and many groups in flight hide it.
const uint32_t kGroupsAtOnce = 16;

// The lanes' matrices: the first n of a list of places, the last repeated.
struct Sources
{
    const K4DFloatMatrix *a[4];
    uint32_t n;
    Sources(const K4DFloatMatrix *p, const uint32_t *pPlaces, uint32_t nLanes) : n(nLanes)
    {
        for (uint32_t l = 0; l < 4; ++l)
            a[l] = p + (pPlaces != nullptr ? pPlaces[l < n ? l : n - 1] : (l < n ? l : n - 1));
    }
};

void FindTurn(const Lanes &K, const Sources &m, Turn &u)
{
    const K4DFloatMatrix *const *a = m.a;
    u.k[0] = K.scale[0];
    u.k[1] = K.scale[1];
    u.k[2] = K.scale[2];
    u.nTurn = 0;
    if (!K.bBillboard || !K.bTurn)
        return;
    // v = eye - (R t + P), then its part along the top axis removed.
    for (int i = 0; i < 3; ++i)
        u.t[i] = Column3(a, i);
    __m128 v[3];
    for (int i = 0; i < 3; ++i)
        v[i] = _mm_sub_ps(K.eye[i], _mm_add_ps(Dot3(K.R[i][0], K.R[i][1], K.R[i][2], u.t[0], u.t[1], u.t[2]), K.P[i]));
    const __m128 d = Dot3(v[0], v[1], v[2], K.top[0], K.top[1], K.top[2]);
    for (int i = 0; i < 3; ++i)
        v[i] = _mm_sub_ps(v[i], _mm_mul_ps(d, K.top[i]));
    const __m128 r = _mm_sqrt_ps(Dot3(v[0], v[1], v[2], v[0], v[1], v[2]));
    u.turn = _mm_cmpge_ps(r, K.minimumProjection);
    u.nTurn = _mm_movemask_ps(u.turn);
    if (u.nTurn == 0)
        return;
    // The turn about the top axis: c I + s [T]x + (1 - c) T T'.
    const __m128 *A = K.front, *T = K.top;
    u.c = _mm_div_ps(Dot3(A[0], A[1], A[2], v[0], v[1], v[2]), r);
    const __m128 x0 = _mm_sub_ps(_mm_mul_ps(A[1], v[2]), _mm_mul_ps(A[2], v[1]));
    const __m128 x1 = _mm_sub_ps(_mm_mul_ps(A[2], v[0]), _mm_mul_ps(A[0], v[2]));
    const __m128 x2 = _mm_sub_ps(_mm_mul_ps(A[0], v[1]), _mm_mul_ps(A[1], v[0]));
    u.s = _mm_div_ps(Dot3(T[0], T[1], T[2], x0, x1, x2), r);
    u.oneMinusC = _mm_sub_ps(K.one, u.c);
    // The column lengths: each matrix's rows squared and summed, then one
    // column to a lane.
    __m128 q[4];
    for (int l = 0; l < 4; ++l)
    {
        const __m128 r0 = _mm_loadu_ps(a[l]->m[0]), r1 = _mm_loadu_ps(a[l]->m[1]);
        const __m128 r2 = _mm_loadu_ps(a[l]->m[2]);
        q[l] = _mm_add_ps(_mm_add_ps(_mm_mul_ps(r0, r0), _mm_mul_ps(r1, r1)), _mm_mul_ps(r2, r2));
    }
    _MM_TRANSPOSE4_PS(q[0], q[1], q[2], q[3]);
    for (int j = 0; j < 3; ++j)
    {
        const __m128 kt = _mm_mul_ps(K.scale[j], _mm_sqrt_ps(q[j]));
        u.k[j] = u.nTurn == 15 ? kt : Select(u.turn, kt, u.k[j]);
    }
}

// The lanes' matrices shaped by their turn into pTo (the first n).
void ApplyTurn(const Lanes &K, const Turn &u, const Sources &m, K4DFloatMatrix *pTo)
{
    const K4DFloatMatrix *const *a = m.a;
    for (int i = 0; i < 4; ++i)
    {
        __m128 x[4];
        if (i < 3 && u.nTurn == 15)
        {
            // Every lane turns: the row is made anew but for its
            // translation.
            x[3] = u.t[i];
        }
        else
        {
            x[0] = _mm_loadu_ps(a[0]->m[i]);
            x[1] = _mm_loadu_ps(a[1]->m[i]);
            x[2] = _mm_loadu_ps(a[2]->m[i]);
            x[3] = _mm_loadu_ps(a[3]->m[i]);
            _MM_TRANSPOSE4_PS(x[0], x[1], x[2], x[3]);
        }
        for (int j = 0; j < 3; ++j)
        {
            if (i < 3 && u.nTurn != 0)
            {
                const __m128 turned =
                    _mm_add_ps(_mm_add_ps(_mm_mul_ps(u.oneMinusC, K.topTop[i][j]), _mm_mul_ps(u.s, K.topCross[i][j])),
                               i == j ? u.c : K.zero);
                x[j] = u.nTurn == 15 ? turned : Select(u.turn, turned, x[j]);
            }
            x[j] = _mm_mul_ps(x[j], u.k[j]);
        }
        _MM_TRANSPOSE4_PS(x[0], x[1], x[2], x[3]);
        for (uint32_t l = 0; l < m.n; ++l)
            _mm_storeu_ps(pTo[l].m[i], x[l]);
    }
}

// The n matrices of p (at the places given, else in a row) shaped into
// pTo, a few groups at a time.
void Shape(const Lanes &K, const K4DFloatMatrix *p, const uint32_t *pPlaces, uint32_t n, K4DFloatMatrix *pTo)
{
    Turn turns[kGroupsAtOnce];
    for (uint32_t first = 0; first < n; first += 4 * kGroupsAtOnce)
    {
        const uint32_t nHere = n - first < 4 * kGroupsAtOnce ? n - first : 4 * kGroupsAtOnce;
        for (uint32_t g = 0; g * 4 < nHere; ++g)
        {
            const uint32_t at = first + 4 * g;
            FindTurn(K,
                     Sources(pPlaces != nullptr ? p : p + at, pPlaces != nullptr ? pPlaces + at : nullptr,
                             nHere - 4 * g < 4 ? nHere - 4 * g : 4),
                     turns[g]);
        }
        for (uint32_t g = 0; g * 4 < nHere; ++g)
        {
            const uint32_t at = first + 4 * g;
            ApplyTurn(K, turns[g],
                      Sources(pPlaces != nullptr ? p : p + at, pPlaces != nullptr ? pPlaces + at : nullptr,
                              nHere - 4 * g < 4 ? nHere - 4 * g : 4),
                      pTo + at);
        }
    }
}

} // namespace

void k3dShapeLODMatrices(const K3DLODSplitFrame &frame, K4DFloatMatrix *pMatrices, uint32_t n)
{
    Shape(Lanes(frame), pMatrices, nullptr, n, pMatrices);
}

void k3dSplitLODInstances(const K3DLODSplitFrame &f, const K4DFloatMatrix *pMatrices, const Color3D *pColors,
                          int32_t nFirst, int32_t nCount, K3DLODSplitOutput &out)
{
    const Lanes K(f);
    const Color3D white(0xFFFFFFFFu, 0);
    K4DFloatMatrix *const pFar = out.pFar, *const pNear = out.pNear;
    Color3D *const pFarColors = out.pFarColors, *const pNearColors = out.pNearColors;
    uint32_t nFar = out.nFar, nNear = out.nNear;
    // A run of groups at a time: the far lanes found, the near matrices and
    // all colours copied, then the far matrices shaped from their places
    // while the run is at hand.
    const int32_t nRun = 4 * 64;
    uint8_t masks[nRun / 4];
    uint32_t farPlaces[nRun];
    for (int32_t first = nFirst; first < nFirst + nCount; first += nRun)
    {
        const int32_t nHere = nFirst + nCount - first < nRun ? nFirst + nCount - first : nRun;
        for (int32_t g = 0; g * 4 < nHere; ++g)
        {
            const Sources m(pMatrices + first + 4 * g, nullptr, nHere - 4 * g < 4 ? nHere - 4 * g : 4);
            const __m128 t0 = Column3(m.a, 0), t1 = Column3(m.a, 1), t2 = Column3(m.a, 2);
            // v = R t + P - eye; far beyond the distance, and with
            // billboards only while the view dips less than the angle from
            // the top axis.
            __m128 v[3];
            for (int i = 0; i < 3; ++i)
                v[i] = _mm_sub_ps(_mm_add_ps(Dot3(K.R[i][0], K.R[i][1], K.R[i][2], t0, t1, t2), K.P[i]), K.eye[i]);
            const __m128 d2 = Dot3(v[0], v[1], v[2], v[0], v[1], v[2]);
            __m128 far = _mm_cmpgt_ps(d2, K.distance2);
            if (K.bBillboard)
            {
                const __m128 along = _mm_andnot_ps(K.signBit, Dot3(v[0], v[1], v[2], K.top[0], K.top[1], K.top[2]));
                far = _mm_and_ps(far, _mm_cmpgt_ps(K.dipCosine, _mm_div_ps(along, _mm_sqrt_ps(d2))));
            }
            masks[g] = (uint8_t)_mm_movemask_ps(far);
        }
        uint32_t nFarHere = 0;
        for (int32_t i = 0; i < nHere; ++i)
        {
            const K4DFloatMatrix &m = pMatrices[first + i];
            const Color3D color = pColors != nullptr ? pColors[first + i] : white;
            K4DFloatMatrix *pTo;
            if ((masks[i >> 2] >> (i & 3) & 1) != 0)
            {
                pFarColors[nFar + nFarHere] = color;
                pTo = pFar + nFar + nFarHere;
                farPlaces[nFarHere++] = (uint32_t)(first + i);
                if (f.bShape)
                    continue;
            }
            else
            {
                pNearColors[nNear] = color;
                pTo = pNear + nNear++;
            }
            for (int r = 0; r < 4; ++r)
                _mm_storeu_ps(pTo->m[r], _mm_loadu_ps(m.m[r]));
        }
        if (f.bShape)
            Shape(K, pMatrices, farPlaces, nFarHere, pFar + nFar);
        nFar += nFarHere;
    }
    out.nFar = nFar;
    out.nNear = nNear;
}

} // namespace KovaraGL
