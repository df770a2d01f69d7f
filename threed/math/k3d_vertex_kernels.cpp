/*
 * Adds scaled, weighted or matrix-transformed vectors and packed colours into vertex arrays, folds
 * bounding boxes, and marks, copies and range-checks index lists. The float, index and mark
 * kernels ask UseVectorPath whether to run SSE code; where that works in groups, a plain loop
 * carries on from the same index for the remainder. Colours are blended in integer arithmetic on
 * either setting. Array loads and stores are unaligned, so the arrays need no 16-byte alignment.
 * No state is kept between calls, and the accumulating kernels add to whatever the destination
 * already holds, so the caller sets its starting values.
 */
#include "threed/math/k3d_vertex_kernels.h"

#include "threed/math/k3d_float_matrix.h"
#include "win32/kovara/ksys_startup.h"

#include <cstring>
#include <emmintrin.h>
#include <xmmintrin.h>

namespace {

// Bit of KSystem::g_cpuFeatures that selects the vector paths.
constexpr uint64_t featureSSE = 0x08;

// The feature word is read afresh on each call, so clearing the bit sends the next kernel call
// down the scalar path.
bool UseVectorPath()
{
    return (KSystem::g_cpuFeatures & featureSSE) != 0;
}

// Views a vector as four consecutive floats x, y, z, w. Callers also step from one element into
// the next through this pointer, so the type must stay exactly four floats without padding.
float *Floats(K3DFloatVector4 *p)
{
    return &p->x;
}

const float *Floats(const K3DFloatVector4 *p)
{
    return &p->x;
}

// dst += k·src over one four-float vector.
inline void AddScaled4(float *pDst, const float *pSrc, __m128 k)
{
    _mm_storeu_ps(pDst, _mm_add_ps(_mm_loadu_ps(pDst), _mm_mul_ps(k, _mm_loadu_ps(pSrc))));
}

// Scalar twin of AddScaled4: w is scaled and added like the other three components.
inline void AddScaled4Scalar(float *pDst, const float *pSrc, float k)
{
    pDst[0] += k * pSrc[0];
    pDst[1] += k * pSrc[1];
    pDst[2] += k * pSrc[2];
    pDst[3] += k * pSrc[3];
}

// Two channels at once: the channel pairs 0 and 2 (mask 0x00FF00FF) and,
// shifted down by 8, 1 and 3, each lane 16 bits wide so that neither the
// products c·Q (at most 255·256) nor the sums spill into the next lane.
inline uint32_t SaturatedLanes(uint32_t sum)
{
    // A lane sum is at most 255 + 255 = 510, so bit 8 is the one possible carry. For 0x00FF +
    // 0x0080 = 0x017F, over is 0x0100, over - (over >> 8) is 0x00FF, and the OR followed by the
    // mask gives 0xFF. Without a carry the lane passes through unchanged.
    const uint32_t over = sum & 0x01000100u;
    return (sum | (over - (over >> 8))) & 0x00FF00FFu;
}

inline uint32_t AddColor(uint32_t d, uint32_t c, uint32_t q)
{
    // q counts 256ths, so 256 adds c in full and 128 turns a channel of 255 into 32640 >> 8 = 127,
    // the fraction being cut off. The mask after the shift also removes fraction bits of the upper
    // lane that have moved down beside the lower one.
    const uint32_t low = (((c & 0x00FF00FFu) * q) >> 8) & 0x00FF00FFu;
    const uint32_t high = ((((c >> 8) & 0x00FF00FFu) * q) >> 8) & 0x00FF00FFu;
    return SaturatedLanes((d & 0x00FF00FFu) + low) | (SaturatedLanes(((d >> 8) & 0x00FF00FFu) + high) << 8);
}

// M·v + t for one vector: the matrix columns with the translation.
struct Columns
{
    __m128 c0, c1, c2, t;

    // The zero in each fourth lane keeps the source w and the translation out of the result's w.
    Columns(const K3DFloatMatrix &m, const K3DFloatVector &v)
        : c0(_mm_setr_ps(m.m00, m.m10, m.m20, 0)), c1(_mm_setr_ps(m.m01, m.m11, m.m21, 0)),
          c2(_mm_setr_ps(m.m02, m.m12, m.m22, 0)), t(_mm_setr_ps(v.x, v.y, v.z, 0))
    {}

    __m128 Transform(const float *p) const
    {
        // p[3] is not used. The terms are added in the same order as in Rows and TransformScalar;
        // regrouping them here would let an element's rounding depend on whether it fell into a
        // group of four or the remainder.
        const __m128 x = _mm_set1_ps(p[0]), y = _mm_set1_ps(p[1]), z = _mm_set1_ps(p[2]);
        return _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(x, c0), _mm_mul_ps(y, c1)), _mm_mul_ps(z, c2)), t);
    }
};

// M·v + t for four vectors at once: the vectors transposed into their x,
// y and z rows, each result row x·M[r][0] + y·M[r][1] + z·M[r][2] + t (the
// scalar path's order), transposed back with w = 0.
struct Rows
{
    __m128 m[3][3], t[3];

    // Each element is spread over all four lanes once, so building this pays off when one matrix
    // serves many vectors.
    Rows(const K3DFloatMatrix &a, const K3DFloatVector &v)
    {
        const float e[3][3] = {{a.m00, a.m01, a.m02}, {a.m10, a.m11, a.m12}, {a.m20, a.m21, a.m22}};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                m[r][c] = _mm_set1_ps(e[r][c]);
        t[0] = _mm_set1_ps(v.x), t[1] = _mm_set1_ps(v.y), t[2] = _mm_set1_ps(v.z);
    }

    // out[k] = k-th result, scaled by k-th lane of scale.
    void Transform4(__m128 *out, const float *p, __m128 scale) const
    {
        // Reads four whole vectors, 16 floats from p. After the transpose x holds the four x
        // components, y and z likewise; the row of w components is left unused.
        __m128 x = _mm_loadu_ps(p), y = _mm_loadu_ps(p + 4), z = _mm_loadu_ps(p + 8), w = _mm_loadu_ps(p + 12);
        _MM_TRANSPOSE4_PS(x, y, z, w);
        __m128 r[4];
        for (int k = 0; k < 3; ++k)
            r[k] = _mm_mul_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(x, m[k][0]), _mm_mul_ps(y, m[k][1])),
                                                    _mm_mul_ps(z, m[k][2])),
                                         t[k]),
                              scale);
        // This zero row becomes the w of each of the four results once the rows are transposed
        // back.
        r[3] = _mm_setzero_ps();
        _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
        for (int k = 0; k < 4; ++k)
            out[k] = r[k];
    }
};

// The same in scalars, row by row: x·M[r][0] + y·M[r][1] + z·M[r][2] + t.
inline void TransformScalar(float *pOut, const K3DFloatMatrix &m, const float *p, const K3DFloatVector &t)
{
    // pOut must not alias p: the second and third rows still need the original p[0] and p[1].
    // Callers pass a local array for this reason.
    pOut[0] = p[0] * m.m00 + p[1] * m.m01 + p[2] * m.m02 + t.x;
    pOut[1] = p[0] * m.m10 + p[1] * m.m11 + p[2] * m.m12 + t.y;
    pOut[2] = p[0] * m.m20 + p[1] * m.m21 + p[2] * m.m22 + t.z;
}

// Adds a transformed vector whole: its w (0·x + 0·y + 0·z + 0, weighted)
// is a by-product that no caller reads.
inline void AddXYZ(float *pDst, __m128 v)
{
    _mm_storeu_ps(pDst, _mm_add_ps(_mm_loadu_ps(pDst), v));
}

// The signed-integer image of a float: non-NaN floats order as their
// images do.  The same fold turns an image back.
inline int32_t Folded(int32_t bits)
{
    // Negative floats have images that grow with their magnitude, so their lower 31 bits are
    // flipped. -1 (0xBF800000) becomes 0xC07FFFFF and -2 (0xC0000000) becomes 0xBFFFFFFF, which is
    // smaller as a signed integer. The sign bit is untouched, which is why a second fold restores
    // the input. -0 maps to -1 and so orders just below +0.
    return bits ^ ((bits >> 31) & 0x7FFFFFFF);
}

} // namespace

// n counts floats, not vectors; the wrappers below multiply by the element width first.
void k3dAddScaledFloats(float *pDst, const float *pSrc, float s, uint32_t n)
{
    uint32_t i = 0;
    if (UseVectorPath())
    {
        const __m128 k = _mm_set1_ps(s);
        // With n = 10 the groups start at 0 and 4, and the scalar loop finishes elements 8 and 9.
        // Writing the test as i + 4 <= n avoids the wrap that n - 4 would have for n below 4.
        for (; i + 4 <= n; i += 4)
            AddScaled4(pDst + i, pSrc + i, k);
    }
    for (; i < n; ++i)
        pDst[i] += s * pSrc[i];
}

void k3dAddScaledFloat2(K2DFloatVector *pDst, const K2DFloatVector *pSrc, float s, uint32_t n)
{
    // Two-float vectors are plain float arrays of 2n.
    k3dAddScaledFloats(&pDst->x, &pSrc->x, s, 2 * n);
}

// w takes part like x, y and z. The product 4 · n is formed in 32 bits, so n must stay below 2^30.
void k3dAddScaledFloat4(K3DFloatVector4 *pDst, const K3DFloatVector4 *pSrc, float s, uint32_t n)
{
    k3dAddScaledFloats(Floats(pDst), Floats(pSrc), s, 4 * n);
}

void k3dAddWeightedFloat4(K3DFloatVector4 *pDst, const K3DFloatVector4 *pSrc, float s, const float *pWeights,
                          uint32_t n)
{
    const bool flagVector = UseVectorPath();
    for (uint32_t i = 0; i < n; ++i)
    {
        // A weight of 0 leaves the destination bits alone and the source unread; multiplying
        // instead would turn an infinite or NaN source into NaN. A NaN weight is not equal to 0
        // and goes through.
        if (pWeights[i] == 0)
            continue;
        const float k = pWeights[i] * s;
        if (flagVector)
            AddScaled4(Floats(pDst + i), Floats(pSrc + i), _mm_set1_ps(k));
        else
            AddScaled4Scalar(Floats(pDst + i), Floats(pSrc + i), k);
    }
}

// Adds (1 - weight) · source, so a weight of 1 means that the destination element stays as it is.
void k3dAddComplementWeightedFloat2(K2DFloatVector *pDst, const K2DFloatVector *pSrc, const float *pWeights, uint32_t n)
{
    uint32_t i = 0;
    if (UseVectorPath())
    {
        // Two vectors a step while neither is skipped.
        for (; i + 2 <= n; i += 2)
        {
            // If either of the pair is skipped, both are handled singly, since the four-float
            // store would also rewrite the skipped element. The continue keeps i moving in steps
            // of two.
            if (pWeights[i] == 1 || pWeights[i + 1] == 1)
            {
                for (uint32_t j = i; j < i + 2; ++j)
                    if (pWeights[j] != 1)
                    {
                        const float k = 1 - pWeights[j];
                        pDst[j].x += k * pSrc[j].x;
                        pDst[j].y += k * pSrc[j].y;
                    }
                continue;
            }
            const float k0 = 1 - pWeights[i], k1 = 1 - pWeights[i + 1];
            // The lanes are x0, y0, x1, y1, hence each factor twice: weights 0.25 and 0.5 give
            // 0.75, 0.75, 0.5, 0.5.
            AddScaled4(&pDst[i].x, &pSrc[i].x, _mm_setr_ps(k0, k0, k1, k1));
        }
    }
    for (; i < n; ++i)
    {
        if (pWeights[i] == 1)
            continue;
        const float k = 1 - pWeights[i];
        pDst[i].x += k * pSrc[i].x;
        pDst[i].y += k * pSrc[i].y;
    }
}

// Works like the two-float form, but one vector fills a register, so each element can be skipped
// by itself. w is blended too.
void k3dAddComplementWeightedFloat4(K3DFloatVector4 *pDst, const K3DFloatVector4 *pSrc, const float *pWeights,
                                    uint32_t n)
{
    const bool flagVector = UseVectorPath();
    for (uint32_t i = 0; i < n; ++i)
    {
        if (pWeights[i] == 1)
            continue;
        const float k = 1 - pWeights[i];
        if (flagVector)
            AddScaled4(Floats(pDst + i), Floats(pSrc + i), _mm_set1_ps(k));
        else
            AddScaled4Scalar(Floats(pDst + i), Floats(pSrc + i), k);
    }
}

// Turns a factor into 256ths for AddColor, limited to 0 to 256: 0.5 gives 128, 0.3 gives 76.8 and
// thus 77, and 1 gives 256, which adds the colour in full. The upper limit also keeps q within
// what the 16-bit lanes can hold.
uint32_t k3dColorFactor(float x)
{
    const float f = x * 256.0f;
    if (f >= 256.0f)
        return 256;
    // The negated test catches NaN as well as zero and negative values, so none of them reaches
    // the integer conversion.
    if (!(f > 0.0f))
        return 0;
    // Round to nearest (the processor's default mode).
    return static_cast<uint32_t>(_mm_cvt_ss2si(_mm_set_ss(f)));
}

// Each of the n elements owns two adjacent colours, so 2 · n values are read and written with one
// shared factor.
void k3dAddScaledColorPairs(uint32_t *pDst, const uint32_t *pSrc, float s, uint32_t n)
{
    const uint32_t q = k3dColorFactor(s);
    for (uint32_t i = 0; i < 2 * n; ++i)
        pDst[i] = AddColor(pDst[i], pSrc[i], q);
}

void k3dAddWeightedColorPairs(uint32_t *pDst, const uint32_t *pSrc, float s, const float *pWeights, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
    {
        // A shortcut that does not change the result, since a factor of 0 would add nothing to any
        // channel.
        if (pWeights[i] == 0)
            continue;
        // The product is converted once, so rounding happens after both factors are combined: 0.5
        // · 0.5 gives 64. Both colours of the pair, at 2 · i and 2 · i + 1, use it.
        const uint32_t q = k3dColorFactor(pWeights[i] * s);
        pDst[2 * i] = AddColor(pDst[2 * i], pSrc[2 * i], q);
        pDst[2 * i + 1] = AddColor(pDst[2 * i + 1], pSrc[2 * i + 1], q);
    }
}

void k3dAddComplementWeightedColorPairs(uint32_t *pDst, const uint32_t *pSrc, const float *pWeights, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
    {
        if (pWeights[i] == 1)
            continue;
        // Weights above 1 make the difference negative, which k3dColorFactor turns into 0;
        // negative weights are held at 256.
        const uint32_t q = k3dColorFactor(1 - pWeights[i]);
        pDst[2 * i] = AddColor(pDst[2 * i], pSrc[2 * i], q);
        pDst[2 * i + 1] = AddColor(pDst[2 * i + 1], pSrc[2 * i + 1], q);
    }
}

// Replaces x, y and z with M·v + t. The destination w must not be relied on: the vector path
// overwrites it, while the scalar path leaves it alone. pDst may equal pSrc, because each group or
// element is computed in full before it is stored.
void K3DFloatMatrix::TransformVectors(K3DFloatVector4 *pDst, const K3DFloatVector4 *pSrc, uint32_t n,
                                      const K3DFloatVector &vTranslation) const
{
    if (UseVectorPath())
    {
        // The w written is the by-product of the zero fourth column.
        const Rows rows(*this, vTranslation);
        // A scale of 1 lets this share Transform4 with the weighted form without altering the
        // products.
        const __m128 one = _mm_set1_ps(1.0f);
        uint32_t i = 0;
        for (; i + 4 <= n; i += 4)
        {
            __m128 out[4];
            rows.Transform4(out, Floats(pSrc + i), one);
            for (int k = 0; k < 4; ++k)
                _mm_storeu_ps(Floats(pDst + i + k), out[k]);
        }
        const Columns columns(*this, vTranslation);
        for (; i < n; ++i)
            _mm_storeu_ps(Floats(pDst + i), columns.Transform(Floats(pSrc + i)));
        return;
    }
    for (uint32_t i = 0; i < n; ++i)
    {
        // The local array keeps an in-place transform correct: storing x directly would feed the
        // new x into the y and z rows.
        float out[3];
        TransformScalar(out, *this, Floats(pSrc + i), vTranslation);
        pDst[i].x = out[0], pDst[i].y = out[1], pDst[i].z = out[2];
    }
}

// Adds weight · (M·v + t), so the translation is weighted along with the rotated vector.
void K3DFloatMatrix::AddWeightedTransformVectors(K3DFloatVector4 *pDst, const K3DFloatVector4 *pSrc,
                                                 const float *pWeights, uint32_t n,
                                                 const K3DFloatVector &vTranslation) const
{
    if (UseVectorPath())
    {
        const Rows rows(*this, vTranslation);
        const __m128 zero = _mm_setzero_ps();
        uint32_t i = 0;
        for (; i + 4 <= n; i += 4)
        {
            const __m128 w = _mm_loadu_ps(pWeights + i);
            // One bit per lane whose weight is not 0: weights 0, 0.5, 0, 1 give live = 10 (bits 1
            // and 3). The comparison is also true for NaN, matching the scalar test, and a group
            // with no live lane is skipped before any transform.
            const int live = _mm_movemask_ps(_mm_cmpneq_ps(w, zero));
            if (live == 0)
                continue;
            __m128 out[4];
            rows.Transform4(out, Floats(pSrc + i), w);
            // Elements of weight 0 keep their bits.
            for (int k = 0; k < 4; ++k)
                if ((live >> k) & 1)
                    AddXYZ(Floats(pDst + i + k), out[k]);
        }
        const Columns columns(*this, vTranslation);
        for (; i < n; ++i)
            if (pWeights[i] != 0)
                AddXYZ(Floats(pDst + i), _mm_mul_ps(_mm_set1_ps(pWeights[i]), columns.Transform(Floats(pSrc + i))));
        return;
    }
    for (uint32_t i = 0; i < n; ++i)
    {
        if (pWeights[i] == 0)
            continue;
        float out[3];
        TransformScalar(out, *this, Floats(pSrc + i), vTranslation);
        pDst[i].x += pWeights[i] * out[0];
        pDst[i].y += pWeights[i] * out[1];
        pDst[i].z += pWeights[i] * out[2];
    }
}

// Applies one bone to each vector. Calling it again with other bones and weights accumulates
// further influences in the same destination. Bone indices are not range-checked, so those with a
// non-zero weight must lie within pMatrices and, if given, pTranslations.
void k3dAddSkinnedVectors(K3DFloatVector4 *pDst, const K3DFloatMatrix *pMatrices, const K3DFloatVector *pTranslations,
                          const K3DFloatVector4 *pSrc, const uint32_t *pBones, const float *pWeights, uint32_t n)
{
    const K3DFloatVector zero;
    const bool flagVector = UseVectorPath();
    for (uint32_t i = 0; i < n; ++i)
    {
        const float w = pWeights[i];
        // Tested before pBones[i] is read, so an entry of weight 0 may carry any bone index.
        if (w == 0)
            continue;
        const uint32_t b = pBones[i];
        const K3DFloatVector &t = pTranslations != nullptr ? pTranslations[b] : zero;
        if (flagVector)
        {
            // Built anew for each element because the bone can change from one vector to the next,
            // which also rules out the four-at-a-time Rows form.
            const Columns columns(pMatrices[b], t);
            AddXYZ(Floats(pDst + i), _mm_mul_ps(_mm_set1_ps(w), columns.Transform(Floats(pSrc + i))));
            continue;
        }
        float out[3];
        TransformScalar(out, pMatrices[b], Floats(pSrc + i), t);
        pDst[i].x += w * out[0];
        pDst[i].y += w * out[1];
        pDst[i].z += w * out[2];
    }
}

// Bounds all four components, w included. The maximum is the first output here, whereas
// k3dFoldBounds takes the minimum first.
void k3dGetBoundingBox(K3DFloatVector4 &vMax, K3DFloatVector4 &vMin, const K3DFloatVector4 *pVectors, uint32_t n)
{
    // An empty list has no first vector to start from, so both corners get the default value.
    if (n == 0)
    {
        vMax = K3DFloatVector4();
        vMin = K3DFloatVector4();
        return;
    }
    if (UseVectorPath())
    {
        // Starting from the first vector rather than from 0 keeps the origin out of the box when
        // all the points lie on one side of it.
        __m128 high = _mm_loadu_ps(Floats(pVectors)), low = high;
        for (uint32_t i = 1; i < n; ++i)
        {
            const __m128 v = _mm_loadu_ps(Floats(pVectors + i));
            high = _mm_max_ps(high, v);
            low = _mm_min_ps(low, v);
        }
        _mm_storeu_ps(Floats(&vMax), high);
        _mm_storeu_ps(Floats(&vMin), low);
        return;
    }
    int32_t high[4], low[4];
    for (int k = 0; k < 4; ++k)
    {
        int32_t bits;
        // The bits are copied with memcpy because reading a float through an integer pointer would
        // break the language's aliasing rules.
        std::memcpy(&bits, Floats(pVectors) + k, 4);
        high[k] = low[k] = Folded(bits);
    }
    for (uint32_t i = 1; i < n; ++i)
        for (int k = 0; k < 4; ++k)
        {
            int32_t bits;
            std::memcpy(&bits, Floats(pVectors + i) + k, 4);
            const int32_t v = Folded(bits);
            if (v > high[k])
                high[k] = v;
            if (v < low[k])
                low[k] = v;
        }
    for (int k = 0; k < 4; ++k)
    {
        // The winners are still folded images; folding them again gives back the bits of the input
        // floats.
        const int32_t h = Folded(high[k]), l = Folded(low[k]);
        std::memcpy(Floats(&vMax) + k, &h, 4);
        std::memcpy(Floats(&vMin) + k, &l, 4);
    }
}

namespace {

// fminf and fmaxf of a running value x and a new value y: y when x is no
// number and y is one, else y only when it lies strictly beyond x.
inline float FoldMin(float x, float y)
{
    // FoldMin(NaN, 3) gives 3, while FoldMin(3, NaN) and a tie such as FoldMin(0, -0) keep the
    // running value. The result is NaN only when both inputs are.
    return (y < x || (x != x && y == y)) ? y : x;
}

inline float FoldMax(float x, float y)
{
    return (x < y || (x != x && y == y)) ? y : x;
}

} // namespace

// Bounds x, y and z and sets w to 0 in both results. A NaN component is passed over unless that
// component is NaN in all the vectors.
void k3dFoldBounds(K3DFloatVector4 &vMin, K3DFloatVector4 &vMax, const K3DFloatVector4 *pVectors, uint32_t n)
{
    // Read without looking at n, so the caller must pass at least one vector.
    const K3DFloatVector4 &first = pVectors[0];
    // Once the running values are numbers, a strict comparison that keeps
    // the running value on a tie or a non-number is the same fold, and the
    // vector minimum and maximum (the second operand on a tie or a
    // non-number) are exactly that comparison, lane by lane.
    if (UseVectorPath() && first.x == first.x && first.y == first.y && first.z == first.z)
    {
        __m128 low = _mm_loadu_ps(Floats(pVectors)), high = low;
        for (uint32_t i = 1; i < n; ++i)
        {
            const __m128 v = _mm_loadu_ps(Floats(pVectors + i));
            // The new value has to come first: SSE minimum and maximum return the second operand
            // when either is NaN, so low = 2 survives v = NaN. With the operands swapped, the NaN
            // would replace it.
            low = _mm_min_ps(v, low);
            high = _mm_max_ps(v, high);
        }
        _mm_storeu_ps(Floats(&vMin), low);
        _mm_storeu_ps(Floats(&vMax), high);
        // Clears whatever the fold left in the fourth lane, which is why the entry test need not
        // look at first.w.
        vMin.w = vMax.w = 0;
        return;
    }
    // Reached on the scalar setting or when the first vector holds a NaN; that NaN stays as the
    // running value until FoldMin or FoldMax meets a number.
    vMin.x = first.x, vMin.y = first.y, vMin.z = first.z, vMin.w = 0;
    vMax = vMin;
    for (uint32_t i = 1; i < n; ++i)
    {
        const K3DFloatVector4 &v = pVectors[i];
        vMin.x = FoldMin(vMin.x, v.x), vMin.y = FoldMin(vMin.y, v.y), vMin.z = FoldMin(vMin.z, v.z);
        vMax.x = FoldMax(vMax.x, v.x), vMax.y = FoldMax(vMax.y, v.y), vMax.z = FoldMax(vMax.z, v.z);
    }
}

// Gives the same bounds as k3dFoldBounds and copies all n vectors, w included. n must be at least
// 1, and the arrays must not overlap because the fallback uses memcpy.
void k3dCopyFoldBounds(K3DFloatVector4 &vMin, K3DFloatVector4 &vMax, K3DFloatVector4 *pDst, const K3DFloatVector4 *pSrc,
                       uint32_t n)
{
    const K3DFloatVector4 &first = pSrc[0];
    // The vector fold of k3dFoldBounds, each vector stored as it is read:
    // the source is read once.
    if (UseVectorPath() && first.x == first.x && first.y == first.y && first.z == first.z)
    {
        __m128 low = _mm_loadu_ps(Floats(pSrc)), high = low;
        _mm_storeu_ps(Floats(pDst), low);
        for (uint32_t i = 1; i < n; ++i)
        {
            const __m128 v = _mm_loadu_ps(Floats(pSrc + i));
            _mm_storeu_ps(Floats(pDst + i), v);
            low = _mm_min_ps(v, low);
            high = _mm_max_ps(v, high);
        }
        _mm_storeu_ps(Floats(&vMin), low);
        _mm_storeu_ps(Floats(&vMax), high);
        vMin.w = vMax.w = 0;
        return;
    }
    k3dFoldBounds(vMin, vMax, pSrc, n);
    std::memcpy(static_cast<void *>(pDst), pSrc, (size_t)n * sizeof(K3DFloatVector4));
}

// Sets pMarks[index] to 1 for each index below nLimit and returns how many were not. Repeated
// indices below the limit just set the same byte again, while repeated ones beyond it are counted
// each time. Marks are not cleared here, and pMarks must have nLimit bytes.
uint32_t k3dMarkIndices(uint8_t *pMarks, const uint32_t *pIndices, uint32_t n, uint32_t nLimit)
{
    uint32_t i = 0, nOutside = 0;
    if (UseVectorPath() && nLimit != 0)
    {
        // Eight indices checked at once (as in k3dIndicesBelow); a group
        // that lies wholly below the limit is marked without a test each.
        const __m128i bias = _mm_set1_epi32((int)0x80000000u);
        // For nLimit = 0 the subtraction would wrap to the largest value and let every index
        // through, so the vector path is closed to it and the plain loop counts all as outside.
        const __m128i last = _mm_xor_si128(_mm_set1_epi32((int)(nLimit - 1)), bias);
        for (; i + 8 <= n; i += 8)
        {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pIndices + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pIndices + i + 4));
            const __m128i beyond = _mm_or_si128(_mm_cmpgt_epi32(_mm_xor_si128(a, bias), last),
                                                _mm_cmpgt_epi32(_mm_xor_si128(b, bias), last));
            const uint32_t *p = pIndices + i;
            if (_mm_movemask_epi8(beyond) == 0)
            {
                pMarks[p[0]] = 1, pMarks[p[1]] = 1, pMarks[p[2]] = 1, pMarks[p[3]] = 1;
                pMarks[p[4]] = 1, pMarks[p[5]] = 1, pMarks[p[6]] = 1, pMarks[p[7]] = 1;
                continue;
            }
            for (uint32_t k = 0; k < 8; ++k)
                if (p[k] < nLimit)
                    pMarks[p[k]] = 1;
                else
                    ++nOutside;
        }
    }
    for (; i < n; ++i)
        if (pIndices[i] < nLimit)
            pMarks[pIndices[i]] = 1;
        else
            ++nOutside;
    return nOutside;
}

// For marks 1, 1, 0, 1 this gives iFirstClear = 2, iEndSet = 4 (one past the last set byte) and
// nSet = 3. Any non-zero byte counts as set. The marks form one unbroken run from 0 exactly when
// nSet equals iEndSet.
void k3dMarkExtent(const uint8_t *pMarks, uint32_t n, uint32_t &iFirstClear, uint32_t &iEndSet, uint32_t &nSet)
{
    // These are also the answers for an empty list; n in iFirstClear doubles as "no clear byte
    // found yet", which no real position can equal.
    iFirstClear = n, iEndSet = 0, nSet = 0;
    uint32_t i = 0;
    if (UseVectorPath())
    {
        const __m128i zero = _mm_setzero_si128();
        for (; i + 16 <= n; i += 16)
        {
            // Bit k: byte i + k is set.
            const uint32_t set = ~(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(
                                     _mm_loadu_si128(reinterpret_cast<const __m128i *>(pMarks + i)), zero)) &
                                 0xFFFFu;
            if (set == 0xFFFFu)
            {
                nSet += 16, iEndSet = i + 16;
                continue;
            }
            // set is not 0xFFFF here, so its complement has a bit within the low 16. For set =
            // 0x000B the lowest clear bit is 2.
            if (iFirstClear == n)
                iFirstClear = i + (uint32_t)__builtin_ctz(~set);
            if (set != 0)
            {
                nSet += (uint32_t)__builtin_popcount(set);
                // The highest set bit is 31 - clz, and one past it is 32 - clz: set = 0x000B has
                // 28 leading zeros, giving i + 4. The test for 0 above is required, as
                // __builtin_clz is undefined for it.
                iEndSet = i + 32 - (uint32_t)__builtin_clz(set);
            }
        }
    }
    for (; i < n; ++i)
        if (pMarks[i] != 0)
            ++nSet, iEndSet = i + 1;
        else if (iFirstClear == n)
            iFirstClear = i;
}

// Copies all n indices whatever the answer, and returns true when each is below nLimit. An empty
// list passes with any limit.
bool k3dCopyIndicesBelow(uint32_t *pDst, const uint32_t *pIndices, uint32_t n, uint32_t nLimit)
{
    if (nLimit == 0)
    {
        std::memcpy(pDst, pIndices, (size_t)n * 4);
        return n == 0;
    }
    uint32_t i = 0;
    if (UseVectorPath())
    {
        // The comparison of k3dIndicesBelow, each group stored as it is
        // read: the indices are read once.
        const __m128i bias = _mm_set1_epi32((int)0x80000000u);
        const __m128i last = _mm_xor_si128(_mm_set1_epi32((int)(nLimit - 1)), bias);
        // Failures are gathered over all groups instead of ending the loop, because the copy has
        // to be completed anyway.
        __m128i beyond = _mm_setzero_si128();
        for (; i + 8 <= n; i += 8)
        {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pIndices + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pIndices + i + 4));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(pDst + i), a);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(pDst + i + 4), b);
            beyond = _mm_or_si128(beyond, _mm_cmpgt_epi32(_mm_xor_si128(a, bias), last));
            beyond = _mm_or_si128(beyond, _mm_cmpgt_epi32(_mm_xor_si128(b, bias), last));
        }
        if (_mm_movemask_epi8(beyond) != 0)
        {
            // The answer is already settled, so the up to seven remaining indices are copied
            // without being compared.
            std::memcpy(pDst + i, pIndices + i, (size_t)(n - i) * 4);
            return false;
        }
    }
    uint32_t nBeyond = 0;
    for (; i < n; ++i)
    {
        pDst[i] = pIndices[i];
        nBeyond |= pIndices[i] >= nLimit ? 1u : 0u;
    }
    return nBeyond == 0;
}

bool k3dIndicesBelow(const uint32_t *pIndices, uint32_t n, uint32_t nLimit)
{
    // Handled apart because nLimit - 1 would wrap; no index is below 0, so just the empty list
    // passes.
    if (nLimit == 0)
        return n == 0;
    uint32_t i = 0;
    if (UseVectorPath())
    {
        // Unsigned a > limit - 1 as a signed comparison of both with the top
        // bit flipped; the lanes that fail are gathered into one mask.
        const __m128i bias = _mm_set1_epi32((int)0x80000000u);
        const __m128i last = _mm_xor_si128(_mm_set1_epi32((int)(nLimit - 1)), bias);
        __m128i beyond = _mm_setzero_si128();
        for (; i + 8 <= n; i += 8)
        {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pIndices + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pIndices + i + 4));
            beyond = _mm_or_si128(beyond, _mm_cmpgt_epi32(_mm_xor_si128(a, bias), last));
            beyond = _mm_or_si128(beyond, _mm_cmpgt_epi32(_mm_xor_si128(b, bias), last));
        }
        // Looked at once after the groups, which keeps the loop free of branches; a failure then
        // saves the check of the last few indices.
        if (_mm_movemask_epi8(beyond) != 0)
            return false;
    }
    uint32_t nBeyond = 0;
    for (; i < n; ++i)
        nBeyond |= pIndices[i] >= nLimit ? 1u : 0u;
    return nBeyond == 0;
}
