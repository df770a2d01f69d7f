/*
 * Holds two complete sets of vector and matrix routines, one for the x87 unit and one for SSE, and
 * publishes one of them through the function table g_nglVectorMath. The table starts out with the
 * x87 set, and nglSetupVectorMath replaces its slots according to the processor. Matrices are
 * three rows of four floats that act on column vectors, and the turning and scaling routines
 * multiply on the right. The sets share signatures but not every detail: rounding, overflow and
 * the fourth float of a row can differ, so callers should depend only on the first three floats of
 * each row.
 */
#include "kernels/ngl_vector_math.h"
#include "base/nsl_processor.h"

#include <cstddef>
#include <xmmintrin.h>

namespace {

// may_alias lets float storage be read and written as integer words without breaking the
// compiler's aliasing rules.
typedef uint32_t __attribute__((may_alias)) AliasWord;

// A guard passes when the value, rounded to single, exceeds 2^-126 (the
// smallest normal single) by bit pattern, compared as an unsigned word.
constexpr uint32_t kTinyBits = 0x00800000u;

} // namespace

// ---------------------------------------------------------------------------
// x87 set: plain scalar code for the x87 unit alone, every expression in
// extended precision, rounded to single only where a result is stored.  The
// integer routines shared by both sets live here too, so that nothing in
// them can turn into SSE code.
#pragma GCC push_options
#pragma GCC target("fpmath=387,no-sse")

namespace {

// Integer sign flips, shared by both sets.
void NegateVectorAny(float *v)
{
    // Flipping the sign bit also turns 0 into -0 and leaves NaN payloads alone. The fourth float
    // is not touched.
    AliasWord *w = reinterpret_cast<AliasWord *>(v);
    w[0] ^= 0x80000000u;
    w[1] ^= 0x80000000u;
    w[2] ^= 0x80000000u;
}

void NegateMatrixAny(float *m)
{
    // Runs over all twelve words, so the fourth float of each row changes sign too.
    AliasWord *w = reinterpret_cast<AliasWord *>(m);
    for (int i = 0; i < 12; ++i)
        w[i] ^= 0x80000000u;
}

// Copies twelve floats as words, so every bit pattern survives.
inline void CopyMatrixWords(float *dst, const float *src)
{
    // Moving a float through the x87 registers would turn a signalling NaN into a quiet one;
    // integer moves do not.
    const AliasWord *s = reinterpret_cast<const AliasWord *>(src);
    AliasWord *d = reinterpret_cast<AliasWord *>(dst);
    for (int i = 0; i < 12; ++i)
        d[i] = s[i];
}

namespace x87 {

// The x87 80-bit format: widening one operand first makes the whole expression evaluate in it, so
// a result is rounded to single once.
typedef long double Ext;

inline bool AboveTiny(float value)
{
    // Zero, denormals and 2^-126 itself fail. Infinity and NaN pass, and so would negative values,
    // since their sign bit makes the word large; callers here pass only lengths or sums of
    // squares.
    return __builtin_bit_cast(uint32_t, value) > kTinyBits;
}

// The x87 unit's own square root, in extended precision.
inline Ext SquareRoot(Ext value)
{
    // The "+t" constraint ties value to the top of the x87 register stack, which fsqrt replaces in
    // place.
    __asm__("fsqrt" : "+t"(value));
    return value;
}

void AddVector(float *a, const float *b)
{
    a[0] = static_cast<float>(static_cast<Ext>(a[0]) + b[0]);
    a[1] = static_cast<float>(static_cast<Ext>(a[1]) + b[1]);
    a[2] = static_cast<float>(static_cast<Ext>(a[2]) + b[2]);
}

void SubVector(float *a, const float *b)
{
    a[0] = static_cast<float>(static_cast<Ext>(a[0]) - b[0]);
    a[1] = static_cast<float>(static_cast<Ext>(a[1]) - b[1]);
    a[2] = static_cast<float>(static_cast<Ext>(a[2]) - b[2]);
}

void ScaleVector(float *v, float s)
{
    v[0] = static_cast<float>(static_cast<Ext>(v[0]) * s);
    v[1] = static_cast<float>(static_cast<Ext>(v[1]) * s);
    v[2] = static_cast<float>(static_cast<Ext>(v[2]) * s);
}

void DivVector(float *v, float s)
{
    // Each component is divided on its own instead of being multiplied by a rounded 1 / s.
    v[0] = static_cast<float>(static_cast<Ext>(v[0]) / s);
    v[1] = static_cast<float>(static_cast<Ext>(v[1]) / s);
    v[2] = static_cast<float>(static_cast<Ext>(v[2]) / s);
}

inline Ext SquaredLength(const float *v)
{
    // Extended range keeps the squares from overflowing: for (3e30, 4e30, 0) the sum 2.5e61 is far
    // beyond single, yet VectorLength still returns about 5e30.
    const Ext x = v[0], y = v[1], z = v[2];
    return x * x + y * y + z * z;
}

void VectorLength(float *out, const float *v)
{
    *out = static_cast<float>(SquareRoot(SquaredLength(v)));
}

void ExteriorProduct(float *a, const float *b)
{
    // Both inputs are loaded before a is overwritten, because each result component needs two
    // components of the old a. (1, 0, 0) x (0, 1, 0) gives (0, 0, 1).
    const Ext ax = a[0], ay = a[1], az = a[2];
    const Ext bx = b[0], by = b[1], bz = b[2];
    a[0] = static_cast<float>(ay * bz - az * by);
    a[1] = static_cast<float>(az * bx - ax * bz);
    a[2] = static_cast<float>(ax * by - ay * bx);
}

void InnerProduct(float *out, const float *a, const float *b)
{
    *out = static_cast<float>(static_cast<Ext>(a[0]) * b[0] + static_cast<Ext>(a[1]) * b[1] +
                              static_cast<Ext>(a[2]) * b[2]);
}

void NormalizeVector(float *v)
{
    // The guard looks at the squared length, so a vector no longer than about 2^-63 is returned
    // unchanged. A square too large for single rounds to infinity and passes, and the division
    // still uses the extended q. (3, 0, 4): q = 25, r = 0.2, result (0.6, 0, 0.8).
    const Ext q = SquaredLength(v);
    if (!AboveTiny(static_cast<float>(q)))
        return;
    const Ext r = 1.0L / SquareRoot(q);
    v[0] = static_cast<float>(v[0] * r);
    v[1] = static_cast<float>(v[1] * r);
    v[2] = static_cast<float>(v[2] * r);
}

void AddMatrix(float *a, const float *b)
{
    // i steps over rows and j over three columns, so the fourth float of each row of a is kept.
    // The SSE form adds all four.
    for (int i = 0; i < 12; i += 4)
        for (int j = 0; j < 3; ++j)
            a[i + j] = static_cast<float>(static_cast<Ext>(a[i + j]) + b[i + j]);
}

void SubMatrix(float *a, const float *b)
{
    for (int i = 0; i < 12; i += 4)
        for (int j = 0; j < 3; ++j)
            a[i + j] = static_cast<float>(static_cast<Ext>(a[i + j]) - b[i + j]);
}

void ScaleMatrix(float *m, float s)
{
    for (int i = 0; i < 12; i += 4)
        for (int j = 0; j < 3; ++j)
            m[i + j] = static_cast<float>(static_cast<Ext>(m[i + j]) * s);
}

// The nine elements of a matrix, loaded once.
struct Elements
{
    // Named by row, then column. The fourth float of each row is not loaded, so it takes no part
    // in the results built from this.
    Ext m00, m01, m02, m10, m11, m12, m20, m21, m22;
};

inline Elements Load(const float *m)
{
    return {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]};
}

inline Ext Determinant(const Elements &e)
{
    // Expansion along row 0: each bracket is one element of that row times its cofactor.
    return (e.m00 * e.m11 * e.m22 - e.m00 * e.m12 * e.m21) +
           (e.m01 * e.m12 * e.m20 - e.m01 * e.m10 * e.m22) +
           (e.m02 * e.m10 * e.m21 - e.m02 * e.m11 * e.m20);
}

void MatrixDeterminant(float *out, const float *m)
{
    *out = static_cast<float>(Determinant(Load(m)));
}

// Every element is read before the first is written, so dst may be src.
void InverseMatrix(float *dst, const float *src)
{
    const Elements e = Load(src);
    const Ext det = Determinant(e);
    // The test is made in extended precision, so a determinant too small for single still counts
    // as invertible. Only an exact zero gives the zero matrix. In both cases the fourth float of
    // each row of dst is left alone.
    if (det == 0) {
        for (int i = 0; i < 12; i += 4)
            dst[i] = dst[i + 1] = dst[i + 2] = 0.0f;
        return;
    }
    // For a diagonal of 2, 4, 5 the determinant is 40 and r = 0.025, so dst[0] = 20 * 0.025 = 0.5.
    const Ext r = 1.0L / det;
    // Columns: (row1 x row2), (row2 x row0), (row0 x row1), each over det.
    dst[0] = static_cast<float>((e.m11 * e.m22 - e.m12 * e.m21) * r);
    dst[4] = static_cast<float>((e.m12 * e.m20 - e.m10 * e.m22) * r);
    dst[8] = static_cast<float>((e.m10 * e.m21 - e.m11 * e.m20) * r);
    dst[1] = static_cast<float>((e.m21 * e.m02 - e.m22 * e.m01) * r);
    dst[5] = static_cast<float>((e.m22 * e.m00 - e.m20 * e.m02) * r);
    dst[9] = static_cast<float>((e.m20 * e.m01 - e.m21 * e.m00) * r);
    dst[2] = static_cast<float>((e.m01 * e.m12 - e.m02 * e.m11) * r);
    dst[6] = static_cast<float>((e.m02 * e.m10 - e.m00 * e.m12) * r);
    dst[10] = static_cast<float>((e.m00 * e.m11 - e.m01 * e.m10) * r);
}

void RotateOnX(float *m, float s, float c)
{
    // Replaces m by m times the turn, which mixes columns 1 and 2 of every row; with s = 1, c = 0
    // the pair (m1, m2) becomes (-m2, m1). The caller supplies sine and cosine, and nothing checks
    // that they belong together.
    for (int i = 0; i < 12; i += 4) {
        const Ext m1 = m[i + 1], m2 = m[i + 2];
        m[i + 1] = static_cast<float>(m1 * c - m2 * s);
        m[i + 2] = static_cast<float>(m1 * s + m2 * c);
    }
}

void RotateOnY(float *m, float s, float c)
{
    for (int i = 0; i < 12; i += 4) {
        const Ext m0 = m[i], m2 = m[i + 2];
        m[i] = static_cast<float>(m0 * c - m2 * s);
        m[i + 2] = static_cast<float>(m0 * s + m2 * c);
    }
}

void RotateOnZ(float *m, float s, float c)
{
    // The sine signs are the reverse of those in the X and Y turns: with s = 1, c = 0 the pair
    // (m0, m1) becomes (m1, -m0).
    for (int i = 0; i < 12; i += 4) {
        const Ext m0 = m[i], m1 = m[i + 1];
        m[i] = static_cast<float>(m0 * c + m1 * s);
        m[i + 1] = static_cast<float>(m1 * c - m0 * s);
    }
}

// h = |(x, z)| and L = |v|, both rounded to single.
inline void TurnLengths(const float *v, float *h, float *length)
{
    const Ext x = v[0], y = v[1], z = v[2];
    *h = static_cast<float>(SquareRoot(x * x + z * z));
    *length = static_cast<float>(SquareRoot(x * x + y * y + z * z));
}

void RotateVectorToZ(float *m, const float *v)
{
    // Multiplies m by a turn that takes v onto the positive z axis. Acting on a column vector, the
    // Y turn added last works first: it brings v to (0, y, h), and the X turn then brings that to
    // (0, 0, length). For v = (3, 0, 4), h and length are both 5, the X turn is the identity, and
    // the Y turn with sine -0.6 and cosine 0.8 gives (0, 0, 5).
    float h, length;
    TurnLengths(v, &h, &length);
    const Ext x = v[0], y = v[1], z = v[2];
    if (AboveTiny(length))
        RotateOnX(m, static_cast<float>(-y / length), static_cast<float>(h / static_cast<Ext>(length)));
    // With h near zero v lies along the y axis and has no direction in the xz plane, so the Y turn
    // is left out. A zero vector skips both turns and leaves m unchanged.
    if (AboveTiny(h))
        RotateOnY(m, static_cast<float>(-x / h), static_cast<float>(z / h));
}

void RotateZToVector(float *m, const float *v)
{
    // The inverse of RotateVectorToZ, with the turns in the opposite order and the sines negated:
    // (0, 0, length) goes first to (0, y, h), then to v. Changing the order or a sign in one
    // routine means changing the other as well.
    float h, length;
    TurnLengths(v, &h, &length);
    const Ext x = v[0], y = v[1], z = v[2];
    if (AboveTiny(h))
        RotateOnY(m, static_cast<float>(x / h), static_cast<float>(z / h));
    if (AboveTiny(length))
        RotateOnX(m, static_cast<float>(y / length), static_cast<float>(h / static_cast<Ext>(length)));
}

void MagnifyByVector(float *m, const float *v)
{
    // Scales column by column, which is m times a diagonal matrix; applied to a vector, the
    // scaling therefore happens before m.
    const Ext x = v[0], y = v[1], z = v[2];
    for (int i = 0; i < 12; i += 4) {
        m[i] = static_cast<float>(m[i] * x);
        m[i + 1] = static_cast<float>(m[i + 1] * y);
        m[i + 2] = static_cast<float>(m[i + 2] * z);
    }
}

// B is read completely before A is written, so a may be b.
void MulMatrix(float *a, const float *b)
{
    // Computes a = a * b on the 3x3 parts. The fourth float of each row of a stays as it was.
    const Elements e = Load(b);
    for (int i = 0; i < 12; i += 4) {
        const Ext a0 = a[i], a1 = a[i + 1], a2 = a[i + 2];
        a[i] = static_cast<float>(a0 * e.m00 + a1 * e.m10 + a2 * e.m20);
        a[i + 1] = static_cast<float>(a0 * e.m01 + a1 * e.m11 + a2 * e.m21);
        a[i + 2] = static_cast<float>(a0 * e.m02 + a1 * e.m12 + a2 * e.m22);
    }
}

void PremulMatrix(const float *a, float *b)
{
    // Computes b = a * b by moving b aside, putting a in its place and reusing MulMatrix. The copy
    // takes whole rows, so b ends up with the fourth floats of a.
    float temporary[12];
    CopyMatrixWords(temporary, b);
    CopyMatrixWords(b, a);
    MulMatrix(b, temporary);
}

void TransformVector(const float *m, float *v)
{
    // The old components are loaded first because v is overwritten as the rows are evaluated. The
    // fourth column of m is not added, and v[3] is kept.
    const Ext x = v[0], y = v[1], z = v[2];
    v[0] = static_cast<float>(m[0] * x + m[1] * y + m[2] * z);
    v[1] = static_cast<float>(m[4] * x + m[5] * y + m[6] * z);
    v[2] = static_cast<float>(m[8] * x + m[9] * y + m[10] * z);
}

void TransformVectors(const float *m, float *dst, const float *src, const float *offset,
                      int32_t count)
{
    // A null offset means no translation. Offset and matrix are both read before the first output
    // is written.
    Ext o0 = 0, o1 = 0, o2 = 0;
    if (offset != nullptr) {
        o0 = offset[0];
        o1 = offset[1];
        o2 = offset[2];
    }
    const Elements e = Load(m);
    for (int32_t i = 0; i < count; ++i, src += 4, dst += 4) {
        // Each source vector is read whole before its result is stored, so dst may equal src.
        const Ext x = src[0], y = src[1], z = src[2];
        dst[0] = static_cast<float>((e.m00 * x + e.m01 * y + e.m02 * z) + o0);
        dst[1] = static_cast<float>((e.m10 * x + e.m11 * y + e.m12 * z) + o1);
        dst[2] = static_cast<float>((e.m20 * x + e.m21 * y + e.m22 * z) + o2);
        dst[3] = 0.0f;
    }
}

// Float bit patterns turned into two's-complement order and back (the map
// is its own inverse): -0 sorts below +0 and the winner is one input's bits.
inline int32_t OrderKey(uint32_t bits)
{
    // Positive floats keep their bits; negative ones have all bits but the sign inverted, so a
    // larger magnitude gives a smaller integer. -1 (BF800000) becomes C07FFFFF and -2 (C0000000)
    // becomes BFFFFFFF, which is lower as a signed number. NaNs take part in the order too, beyond
    // the infinity of their sign.
    return static_cast<int32_t>(bits ^ (static_cast<uint32_t>(static_cast<int32_t>(bits) >> 31) >> 1));
}

template <bool Minimum> void VectorsExtreme(float *out, const float *src, int32_t count)
{
    // With no elements there is no extreme, and out is left unwritten.
    if (count <= 0)
        return;
    const AliasWord *words = reinterpret_cast<const AliasWord *>(src);
    int32_t best[3] = {OrderKey(words[0]), OrderKey(words[1]), OrderKey(words[2])};
    for (int32_t i = 1; i < count; ++i) {
        const AliasWord *element = words + 4 * i;
        for (int j = 0; j < 3; ++j) {
            const int32_t key = OrderKey(element[j]);
            // Each component is decided on its own, so the result is a corner of the bounding box
            // and need not be one of the input vectors.
            if (Minimum ? key < best[j] : key > best[j])
                best[j] = key;
        }
    }
    AliasWord *o = reinterpret_cast<AliasWord *>(out);
    for (int j = 0; j < 3; ++j)
        o[j] = static_cast<uint32_t>(OrderKey(static_cast<uint32_t>(best[j])));
    o[3] = 0;
}

void VectorsMinimum(float *out, const float *src, int32_t count)
{
    VectorsExtreme<true>(out, src, count);
}

void VectorsMaximum(float *out, const float *src, int32_t count)
{
    VectorsExtreme<false>(out, src, count);
}

} // namespace x87
} // namespace

#pragma GCC pop_options

// ---------------------------------------------------------------------------
// SSE set: single precision throughout, whole 16-byte rows in registers,
// unaligned loads and stores, vectors loaded and stored as exactly three
// floats.
namespace {
namespace sse {

// Three ones and a zero: clears the w lane.
alignas(16) const uint32_t kXyzMaskWords[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0};
// One mask for each turning axis, selecting the two lanes that the turn changes.
alignas(16) const uint32_t kLanes12Words[4] = {0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0};
alignas(16) const uint32_t kLanes02Words[4] = {0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0};
alignas(16) const uint32_t kLanes01Words[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0};

inline bool AboveTiny(float value)
{
    return __builtin_bit_cast(uint32_t, value) > kTinyBits;
}

inline __m128 Mask(const uint32_t *words)
{
    // The aligned load faults on an address that is not a multiple of 16, hence the alignas on the
    // word arrays.
    return _mm_load_ps(reinterpret_cast<const float *>(words));
}

inline __m128 Load3(const float *p)
{
    // Reads exactly twelve bytes, so a three-float vector at the end of a buffer is not overrun.
    // Lane 3 comes out zero.
    const __m128 xy = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64 *>(p));
    return _mm_movelh_ps(xy, _mm_load_ss(p + 2));
}

inline void Store3(float *p, __m128 v)
{
    // Writes lanes 0 and 1, then lane 2 after moving it down to lane 0. A fourth float behind the
    // vector survives.
    _mm_storel_pi(reinterpret_cast<__m64 *>(p), v);
    _mm_store_ss(p + 2, _mm_movehl_ps(v, v));
}

template <int Lane> inline __m128 Broadcast(__m128 v)
{
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(Lane, Lane, Lane, Lane));
}

// (x + y) + z of lanes 0 to 2, in lane 0.
inline __m128 Sum3(__m128 v)
{
    // Lanes 1 to 3 of the result are still those of v, so only lane 0 may be used, or broadcast
    // before a full-width operation.
    return _mm_add_ss(_mm_add_ss(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1))), _mm_movehl_ps(v, v));
}

// a x b on lanes 0 to 2; the w lane is cleared.
inline __m128 Cross(__m128 a, __m128 b)
{
    // The shuffles line up the factors so that yzx * zxy - zxy * yzx yields all three components
    // at once. Lane 3 would be a difference of equal products, which is NaN for infinite input;
    // the mask keeps matrix rows with arbitrary fourth floats from leaking that out.
    const __m128 aYzx = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 0, 2, 1));
    const __m128 bZxy = _mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 1, 0, 2));
    const __m128 aZxy = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 1, 0, 2));
    const __m128 bYzx = _mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 0, 2, 1));
    return _mm_and_ps(_mm_sub_ps(_mm_mul_ps(aYzx, bZxy), _mm_mul_ps(aZxy, bYzx)),
                      Mask(kXyzMaskWords));
}

// The three matrix columns with 0 in their w lanes.
struct Columns
{
    __m128 c0, c1, c2;
};
inline Columns LoadColumns(const float *m)
{
    // The zero row becomes the w lanes of the columns, while the fourth floats of the matrix
    // collect in r3 and are dropped.
    __m128 r0 = _mm_loadu_ps(m), r1 = _mm_loadu_ps(m + 4), r2 = _mm_loadu_ps(m + 8);
    __m128 r3 = _mm_setzero_ps();
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    return {r0, r1, r2};
}

void AddVector(float *a, const float *b)
{
    Store3(a, _mm_add_ps(Load3(a), Load3(b)));
}

void SubVector(float *a, const float *b)
{
    Store3(a, _mm_sub_ps(Load3(a), Load3(b)));
}

void ScaleVector(float *v, float s)
{
    Store3(v, _mm_mul_ps(Load3(v), _mm_set1_ps(s)));
}

void DivVector(float *v, float s)
{
    Store3(v, _mm_div_ps(Load3(v), _mm_set1_ps(s)));
}

void VectorLength(float *out, const float *v)
{
    // The squares are formed in single precision here, so components beyond roughly 1.8e19
    // overflow to infinity, unlike in the x87 form.
    const __m128 p = Load3(v);
    _mm_store_ss(out, _mm_sqrt_ss(Sum3(_mm_mul_ps(p, p))));
}

void ExteriorProduct(float *a, const float *b)
{
    Store3(a, Cross(Load3(a), Load3(b)));
}

void InnerProduct(float *out, const float *a, const float *b)
{
    _mm_store_ss(out, Sum3(_mm_mul_ps(Load3(a), Load3(b))));
}

void NormalizeVector(float *v)
{
    const __m128 p = Load3(v);
    // Uses the full-precision square root and division, not the approximate reciprocal
    // instructions.
    const __m128 length = _mm_sqrt_ss(Sum3(_mm_mul_ps(p, p)));
    Store3(v, _mm_div_ps(p, Broadcast<0>(length)));
}

void AddMatrix(float *a, const float *b)
{
    // Whole rows are processed, so the fourth floats of a and b are summed as well, and both
    // matrices must be readable for all twelve floats.
    for (int i = 0; i < 12; i += 4)
        _mm_storeu_ps(a + i, _mm_add_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
}

void SubMatrix(float *a, const float *b)
{
    for (int i = 0; i < 12; i += 4)
        _mm_storeu_ps(a + i, _mm_sub_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
}

void ScaleMatrix(float *m, float s)
{
    const __m128 f = _mm_set1_ps(s);
    for (int i = 0; i < 12; i += 4)
        _mm_storeu_ps(m + i, _mm_mul_ps(_mm_loadu_ps(m + i), f));
}

void MatrixDeterminant(float *out, const float *m)
{
    // The triple product r0 . (r1 x r2), which equals the expansion used by the x87 set. The
    // fourth floats drop out because Sum3 ignores lane 3.
    const __m128 r0 = _mm_loadu_ps(m), r1 = _mm_loadu_ps(m + 4), r2 = _mm_loadu_ps(m + 8);
    _mm_store_ss(out, Sum3(_mm_mul_ps(r0, Cross(r1, r2))));
}

// dst is written only once everything is computed, so dst may be src.
void InverseMatrix(float *dst, const float *src)
{
    const __m128 r0 = _mm_loadu_ps(src), r1 = _mm_loadu_ps(src + 4), r2 = _mm_loadu_ps(src + 8);
    // These cross products are the columns of the inverse before division by the determinant, and
    // c0 serves again to form the determinant itself.
    __m128 c0 = Cross(r1, r2), c1 = Cross(r2, r0), c2 = Cross(r0, r1);
    const __m128 det = Sum3(_mm_mul_ps(r0, c0));
    __m128 c3 = _mm_setzero_ps();
    // Matches both +0 and -0. A NaN determinant fails the comparison and spreads through the other
    // branch.
    if (_mm_cvtss_f32(det) == 0.0f) {
        c0 = c1 = c2 = c3;
    } else {
        const __m128 r = Broadcast<0>(_mm_div_ss(_mm_set_ss(1.0f), det));
        c0 = _mm_mul_ps(c0, r);
        c1 = _mm_mul_ps(c1, r);
        c2 = _mm_mul_ps(c2, r);
    }
    // The columns of the result become its rows, with 0 as fourth float.
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
    // Full rows are stored, so the fourth floats of dst become 0, where the x87 form leaves them
    // as they were.
    _mm_storeu_ps(dst, c0);
    _mm_storeu_ps(dst + 4, c1);
    _mm_storeu_ps(dst + 8, c2);
}

// Every row: the lanes in the mask become row * c + swapped * sines, the
// others keep their bits.
template <int Swap> inline void RotateRows(float *m, __m128 sines, float c, const uint32_t *lanes)
{
    // Swap exchanges the two turning lanes, so each is multiplied by the sine while its partner
    // takes the cosine; the signs sit in sines. Without the mask, the lanes outside the turn would
    // be scaled by c.
    const __m128 cosines = _mm_set1_ps(c);
    const __m128 mask = Mask(lanes);
    for (int i = 0; i < 12; i += 4) {
        const __m128 row = _mm_loadu_ps(m + i);
        const __m128 swapped = _mm_shuffle_ps(row, row, Swap);
        const __m128 turned = _mm_add_ps(_mm_mul_ps(row, cosines), _mm_mul_ps(swapped, sines));
        _mm_storeu_ps(m + i, _mm_or_ps(_mm_and_ps(mask, turned), _mm_andnot_ps(mask, row)));
    }
}

void RotateOnX(float *m, float s, float c)
{
    // (m1, m2) = (m1 c - m2 s, m2 c + m1 s)
    RotateRows<_MM_SHUFFLE(3, 1, 2, 0)>(m, _mm_setr_ps(0.0f, -s, s, 0.0f), c, kLanes12Words);
}

void RotateOnY(float *m, float s, float c)
{
    // (m0, m2) = (m0 c - m2 s, m2 c + m0 s)
    RotateRows<_MM_SHUFFLE(3, 0, 1, 2)>(m, _mm_setr_ps(-s, 0.0f, s, 0.0f), c, kLanes02Words);
}

void RotateOnZ(float *m, float s, float c)
{
    // (m0, m1) = (m0 c + m1 s, m1 c - m0 s)
    RotateRows<_MM_SHUFFLE(3, 2, 0, 1)>(m, _mm_setr_ps(s, -s, 0.0f, 0.0f), c, kLanes01Words);
}

// h = |(x, z)| and L = |v| in single precision.
inline void TurnLengths(__m128 v, float *h, float *length)
{
    // Lane 3 of v is zero after Load3. Moving the high half down puts z * z into lane 0, so the
    // scalar add gives x * x + z * z.
    const __m128 p = _mm_mul_ps(v, v);
    const __m128 xz = _mm_add_ss(p, _mm_movehl_ps(p, p));
    *h = _mm_cvtss_f32(_mm_sqrt_ss(xz));
    *length = _mm_cvtss_f32(_mm_sqrt_ss(Sum3(p)));
}

inline float Quotient(float a, float b)
{
    // An explicit SSE division rounds to single whichever unit the build uses for ordinary float
    // arithmetic.
    return _mm_cvtss_f32(_mm_div_ss(_mm_set_ss(a), _mm_set_ss(b)));
}

void RotateVectorToZ(float *m, const float *v)
{
    // Same turns as in the x87 form. For v = (0, 2, 0), h is 0 and length is 2: the X turn with
    // sine -1 and cosine 0 alone brings v to (0, 0, 2). v is read again after the first turn has
    // been stored, so it must not point into m.
    float h, length;
    TurnLengths(Load3(v), &h, &length);
    if (AboveTiny(length))
        RotateOnX(m, Quotient(-v[1], length), Quotient(h, length));
    if (AboveTiny(h))
        RotateOnY(m, Quotient(-v[0], h), Quotient(v[2], h));
}

void RotateZToVector(float *m, const float *v)
{
    // Here too v is read between the two turns, so it must not overlap m.
    float h, length;
    TurnLengths(Load3(v), &h, &length);
    if (AboveTiny(h))
        RotateOnY(m, Quotient(v[0], h), Quotient(v[2], h));
    if (AboveTiny(length))
        RotateOnX(m, Quotient(v[1], length), Quotient(h, length));
}

void MagnifyByVector(float *m, const float *v)
{
    // Load3 leaves lane 3 at zero, so the finite fourth floats of m become 0 here, while the x87
    // form keeps them.
    const __m128 f = Load3(v);
    for (int i = 0; i < 12; i += 4)
        _mm_storeu_ps(m + i, _mm_mul_ps(_mm_loadu_ps(m + i), f));
}

// B is loaded completely first and each row of A before it is stored, so a
// may be b.
void MulMatrix(float *a, const float *b)
{
    const __m128 b0 = _mm_loadu_ps(b), b1 = _mm_loadu_ps(b + 4), b2 = _mm_loadu_ps(b + 8);
    for (int i = 0; i < 12; i += 4) {
        const __m128 row = _mm_loadu_ps(a + i);
        // Each result row is the sum of b's rows weighted by the first three elements of a's row.
        // The old fourth float of a is lost; the new one is the same weighted sum over b's fourth
        // floats.
        const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_mul_ps(Broadcast<0>(row), b0),
                                                 _mm_mul_ps(Broadcast<1>(row), b1)),
                                      _mm_mul_ps(Broadcast<2>(row), b2));
        _mm_storeu_ps(a + i, sum);
    }
}

void PremulMatrix(const float *a, float *b)
{
    // b has to be saved before a replaces it, since MulMatrix overwrites its left operand and
    // needs the old b as its right one.
    float temporary[12];
    for (int i = 0; i < 12; i += 4)
        _mm_storeu_ps(temporary + i, _mm_loadu_ps(b + i));
    for (int i = 0; i < 12; i += 4)
        _mm_storeu_ps(b + i, _mm_loadu_ps(a + i));
    MulMatrix(b, temporary);
}

inline __m128 Transform(const Columns &m, __m128 v, __m128 offset)
{
    // Sums the matrix columns weighted by the components of v. Lane 3 of v is never used, so
    // callers may load four floats whatever the last one holds.
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(Broadcast<0>(v), m.c0), _mm_mul_ps(Broadcast<1>(v), m.c1)),
                      _mm_add_ps(_mm_mul_ps(Broadcast<2>(v), m.c2), offset));
}

void TransformVector(const float *m, float *v)
{
    Store3(v, Transform(LoadColumns(m), Load3(v), _mm_setzero_ps()));
}

void TransformVectors(const float *m, float *dst, const float *src, const float *offset,
                      int32_t count)
{
    if (count <= 0)
        return;
    const Columns columns = LoadColumns(m);
    // Only three floats are read from offset, and the fourth lane stays 0 for the w result.
    alignas(16) float offsetCopy[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    if (offset != nullptr) {
        offsetCopy[0] = offset[0];
        offsetCopy[1] = offset[1];
        offsetCopy[2] = offset[2];
    }
    const __m128 o = _mm_load_ps(offsetCopy);
    // w comes out 0 from the zero lanes; the mask keeps it so when an
    // infinite component times a zero lane gives NaN.
    const __m128 xyz = Mask(kXyzMaskWords);
    const char *prefetch = reinterpret_cast<const char *>(src);
    // Fetches the first four 64-byte steps of the input. Prefetches raise no fault, so short
    // inputs need no special case.
    for (int offsetBytes = 0; offsetBytes < 256; offsetBytes += 64)
        _mm_prefetch(prefetch + offsetBytes, _MM_HINT_NTA);

    int32_t i = 0;
    // Streaming stores need a 16-byte aligned target. At 32 vectors (512 bytes) or fewer, or with
    // an unaligned dst, the ordinary loop below does the work.
    if ((reinterpret_cast<uintptr_t>(dst) & 15) == 0 && count > 32) {
        // Large aligned outputs stream past the cache.
        for (; i + 2 <= count; i += 2) {
            // 256 bytes ahead is sixteen vectors; near the end this address lies beyond the input,
            // which a prefetch tolerates.
            _mm_prefetch(reinterpret_cast<const char *>(src + 4 * i) + 256, _MM_HINT_NTA);
            // Both vectors are loaded before either result is stored, so working in place with dst
            // equal to src gives the same results.
            const __m128 v0 = _mm_loadu_ps(src + 4 * i);
            const __m128 v1 = _mm_loadu_ps(src + 4 * i + 4);
            _mm_stream_ps(dst + 4 * i, _mm_and_ps(Transform(columns, v0, o), xyz));
            _mm_stream_ps(dst + 4 * i + 4, _mm_and_ps(Transform(columns, v1, o), xyz));
        }
        // The last vector of an odd count.
        if (i < count)
            _mm_stream_ps(dst + 4 * i, _mm_and_ps(Transform(columns, _mm_loadu_ps(src + 4 * i), o), xyz));
        // Streaming stores are weakly ordered. The fence makes them visible before any store that
        // follows, such as a flag telling another thread the data is ready.
        _mm_sfence();
        return;
    }
    for (; i + 2 <= count; i += 2) {
        const __m128 v0 = _mm_loadu_ps(src + 4 * i);
        const __m128 v1 = _mm_loadu_ps(src + 4 * i + 4);
        _mm_storeu_ps(dst + 4 * i, _mm_and_ps(Transform(columns, v0, o), xyz));
        _mm_storeu_ps(dst + 4 * i + 4, _mm_and_ps(Transform(columns, v1, o), xyz));
    }
    if (i < count)
        _mm_storeu_ps(dst + 4 * i, _mm_and_ps(Transform(columns, _mm_loadu_ps(src + 4 * i), o), xyz));
}

// The running value against each next element: where they compare equal or
// either is NaN, the next element's value is taken (the instruction's rule).
void VectorsMinimum(float *out, const float *src, int32_t count)
{
    if (count <= 0)
        return;
    __m128 best = _mm_loadu_ps(src);
    // For the values 1, NaN, 3 the running value becomes NaN and then 3, so the operand order
    // decides the result and must not be swapped.
    for (int32_t i = 1; i < count; ++i)
        best = _mm_min_ps(best, _mm_loadu_ps(src + 4 * i));
    _mm_storeu_ps(out, _mm_and_ps(best, Mask(kXyzMaskWords)));
}

void VectorsMaximum(float *out, const float *src, int32_t count)
{
    if (count <= 0)
        return;
    __m128 best = _mm_loadu_ps(src);
    // Among zeros of different sign the later element wins, whereas the x87 form picks +0 wherever
    // it occurs.
    for (int32_t i = 1; i < count; ++i)
        best = _mm_max_ps(best, _mm_loadu_ps(src + 4 * i));
    _mm_storeu_ps(out, _mm_and_ps(best, Mask(kXyzMaskWords)));
}

} // namespace sse

// Entries are matched to the table's members by position. Many routines share a signature, so two
// exchanged entries, such as AddVector and SubVector, would still compile. Both namespaces must
// define every name used with form.
#define NGL_VECTOR_MATH_SET(form)                                                                  \
    {                                                                                              \
        &NegateVectorAny, &form::AddVector, &form::SubVector, &form::ScaleVector,                  \
            &form::DivVector, &form::VectorLength, &form::ExteriorProduct, &form::InnerProduct,    \
            &form::NormalizeVector, &NegateMatrixAny, &form::AddMatrix, &form::SubMatrix,          \
            &form::ScaleMatrix, &form::MatrixDeterminant, &form::InverseMatrix, &form::RotateOnX,  \
            &form::RotateOnY, &form::RotateOnZ, &form::RotateVectorToZ, &form::RotateZToVector,    \
            &form::MagnifyByVector, &form::PremulMatrix, &form::MulMatrix, &form::TransformVector, \
            &form::TransformVectors, &form::VectorsMinimum, &form::VectorsMaximum                  \
    }

// Catches a member added to or removed from the structure, but not a changed order.
static_assert(sizeof(NGL_VECTOR_MATH) == 27 * sizeof(void *), "27 slots");

const NGL_VECTOR_MATH s_x87Set = NGL_VECTOR_MATH_SET(x87);
const NGL_VECTOR_MATH s_sseSet = NGL_VECTOR_MATH_SET(sse);

template <class Slot> inline void StoreSlot(Slot &slot, Slot routine)
{
    // The atomic store keeps each pointer whole for a thread calling through the table meanwhile.
    // Relaxed order promises nothing between slots, so such a thread may for a while see routines
    // from both sets.
    __atomic_store_n(&slot, routine, __ATOMIC_RELAXED);
}

} // namespace

// Static data, so calls made before library start-up use the x87 set.
extern "C" {
NSL_EXPORT NGL_VECTOR_MATH g_nglVectorMath = NGL_VECTOR_MATH_SET(x87);
}

NSL_API void nglSetupVectorMath()
{
    // Without the SSE bit the x87 set is written again, so calling this more than once gives the
    // same table.
    const NGL_VECTOR_MATH &set = (nglGetProcessorType() & NSL_PROCESSOR_SSE) ? s_sseSet : s_x87Set;
    NGL_VECTOR_MATH &table = g_nglVectorMath;
    // Every slot is stored separately. A new member needs its own line here as well as an entry in
    // the macro, or it would keep its start-up routine.
    StoreSlot(table.NegateVector, set.NegateVector);
    StoreSlot(table.AddVector, set.AddVector);
    StoreSlot(table.SubVector, set.SubVector);
    StoreSlot(table.ScaleVector, set.ScaleVector);
    StoreSlot(table.DivVector, set.DivVector);
    StoreSlot(table.VectorLength, set.VectorLength);
    StoreSlot(table.ExteriorProduct, set.ExteriorProduct);
    StoreSlot(table.InnerProduct, set.InnerProduct);
    StoreSlot(table.NormalizeVector, set.NormalizeVector);
    StoreSlot(table.NegateMatrix, set.NegateMatrix);
    StoreSlot(table.AddMatrix, set.AddMatrix);
    StoreSlot(table.SubMatrix, set.SubMatrix);
    StoreSlot(table.ScaleMatrix, set.ScaleMatrix);
    StoreSlot(table.MatrixDeterminant, set.MatrixDeterminant);
    StoreSlot(table.InverseMatrix, set.InverseMatrix);
    StoreSlot(table.RotateOnX, set.RotateOnX);
    StoreSlot(table.RotateOnY, set.RotateOnY);
    StoreSlot(table.RotateOnZ, set.RotateOnZ);
    StoreSlot(table.RotateVectorToZ, set.RotateVectorToZ);
    StoreSlot(table.RotateZToVector, set.RotateZToVector);
    StoreSlot(table.MagnifyByVector, set.MagnifyByVector);
    StoreSlot(table.PremulMatrix, set.PremulMatrix);
    StoreSlot(table.MulMatrix, set.MulMatrix);
    StoreSlot(table.TransformVector, set.TransformVector);
    StoreSlot(table.TransformVectors, set.TransformVectors);
    StoreSlot(table.VectorsMinimum, set.VectorsMinimum);
    StoreSlot(table.VectorsMaximum, set.VectorsMaximum);
}
