#include "codec/kernels/qdi_transform.h"
#include "base/nsl_processor.h"

#include <cmath>
#include <cstddef>
#include <xmmintrin.h>

namespace {

constexpr double kPi = 3.14159265358979323846;
// Factors of the table construction, held in double precision.
constexpr double kEighth = 0.125;
constexpr double kQuarter = 0.25;
constexpr double kHalf = 0.5;
constexpr double kFour = 4.0;

// Storage of the cosine tables: degree 1 at offset 0 (two entries padded to
// four), degree m >= 2 at offset 2^m, so every table is 16-byte aligned and
// the largest (degree 11, 2048 entries) ends at 4096.
alignas(16) float s_cosineStorage[4096];
// Forward matrix: row i is sample i, column j frequency j, cos((2i+1) j pi/8)
// with column 0 halved.  Inverse matrix: row i is frequency i, column j
// sample j, cos(i (2j+1) pi/8).  Rows are 16-byte aligned.
alignas(16) float s_forwardMatrix[4][4];
alignas(16) float s_inverseMatrix[4][4];
double s_cos4;   // cos(pi/4)
double s_cos4x2; // 2 cos(pi/4)

constexpr size_t TableOffset(int m)
{
    return m == 1 ? 0 : size_t(1) << m;
}

// Both forms are written once per level size: Fixed<D> selects the unrolled
// levels (degrees 3 to 5, whose loop counts are constants), a plain int the
// levels above them, which recurse down to the unrolled ones.
template <int D> struct Fixed
{
};

bool ValidArguments(const void *a, const void *b, const void *c, int32_t strideBytes,
                    int32_t degree)
{
    return a != nullptr && b != nullptr && c != nullptr && degree >= 2 && degree <= 12 &&
           (strideBytes & 3) == 0;
}

} // namespace

NSL_EXTERN_C NSL_EXPORT const float *const g_qdiDctCosineTable[12] = {
    nullptr,
    s_cosineStorage + TableOffset(1),
    s_cosineStorage + TableOffset(2),
    s_cosineStorage + TableOffset(3),
    s_cosineStorage + TableOffset(4),
    s_cosineStorage + TableOffset(5),
    s_cosineStorage + TableOffset(6),
    s_cosineStorage + TableOffset(7),
    s_cosineStorage + TableOffset(8),
    s_cosineStorage + TableOffset(9),
    s_cosineStorage + TableOffset(10),
    s_cosineStorage + TableOffset(11),
};

NSL_API void BuildDctTables()
{
    s_cos4 = std::cos(kPi * kQuarter);
    s_cos4x2 = 2.0 * s_cos4;

    for (int m = 1; m <= 11; ++m) {
        const int n = 1 << m;
        float *table = s_cosineStorage + TableOffset(m);
        // The angle advances by repeated addition, as the tables have always
        // been built; the error stays far below single precision.
        const double theta0 = kPi / (n * kFour);
        const double step = 2.0 * theta0;
        double angle = theta0;
        for (int k = 0; k < n; ++k) {
            table[k] = static_cast<float>(std::cos(angle));
            angle += step;
        }
    }

    for (int i = 0; i < 4; ++i) {
        const double a = (2 * i + 1) * kPi * kEighth;
        for (int j = 0; j < 4; ++j)
            s_forwardMatrix[i][j] = static_cast<float>(std::cos(j * a));
        s_forwardMatrix[i][0] = static_cast<float>(s_forwardMatrix[i][0] * kHalf);
    }
    for (int i = 0; i < 4; ++i) {
        const double a = i * kPi * kEighth;
        for (int j = 0; j < 4; ++j)
            s_inverseMatrix[i][j] = static_cast<float>(std::cos((2 * j + 1) * a));
    }
}

// ---------------------------------------------------------------------------
// x87 form: plain scalar code compiled for the x87 unit alone (no SSE
// instruction can appear in it), every expression evaluated in extended
// precision and rounded to single where it is stored.
#pragma GCC push_options
#pragma GCC target("fpmath=387,no-sse")

namespace {
namespace x87 {

typedef long double Ext;

// The degree of a level, compiled into each form's own code.
constexpr int Value(int d)
{
    return d;
}
template <int D> constexpr int Value(Fixed<D>)
{
    return D;
}

void ForwardAt(float *X, ptrdiff_t s, float *x, float *w, int d);
void InverseAt(float *y, const float *X, ptrdiff_t s, float *w, int d);

inline void Forward4(float *X, ptrdiff_t s, const float *x)
{
    const float *c = s_cosineStorage; // degree 1: cos(pi/8), cos(3pi/8)
    const Ext s0 = static_cast<Ext>(x[0]) + x[3];
    const Ext s1 = static_cast<Ext>(x[1]) + x[2];
    const Ext d0 = static_cast<Ext>(x[0]) - x[3];
    const Ext d1 = static_cast<Ext>(x[1]) - x[2];
    X[0] = static_cast<float>((s0 + s1) * kHalf);
    X[2 * s] = static_cast<float>((s0 - s1) * s_cos4);
    const Ext p = d0 * c[0];
    const Ext q = d1 * c[1];
    const Ext x1 = p + q;
    X[s] = static_cast<float>(x1);
    X[3 * s] = static_cast<float>((p - q) * s_cos4x2 - x1);
}

inline void Inverse4(float *y, const float *X, ptrdiff_t s)
{
    const float *c = s_cosineStorage;
    const Ext x0 = X[0];
    const Ext a = X[2 * s] * static_cast<Ext>(s_cos4);
    const Ext e0 = x0 + a;
    const Ext e1 = x0 - a;
    const Ext p = X[s] * static_cast<Ext>(c[0]);
    const Ext q = X[3 * s] * static_cast<Ext>(c[1]);
    const Ext sum = p + q;
    const Ext t = (p - q) * s_cos4x2 - sum;
    y[0] = static_cast<float>(e0 + sum);
    y[1] = static_cast<float>(e1 + t);
    y[2] = static_cast<float>(e1 - t);
    y[3] = static_cast<float>(e0 - sum);
}

// Turns the transform of the cosine-weighted odd half into the odd outputs:
// Z[0] = 2 Z[0], Z[j] = 2 Z[j] - Z[j-1], each step reading the value just
// stored.
inline void OddRecurrence(float *Z, ptrdiff_t step, int count)
{
    Z[0] = static_cast<float>(2 * static_cast<Ext>(Z[0]));
    for (int j = 1; j < count; ++j)
        Z[j * step] = static_cast<float>(2 * static_cast<Ext>(Z[j * step]) - Z[(j - 1) * step]);
}

template <int D> inline void ForwardBelow(Fixed<D>, float *X, ptrdiff_t s, float *x, float *w);
inline void ForwardBelow(int d, float *X, ptrdiff_t s, float *x, float *w)
{
    ForwardAt(X, s, x, w, d - 1);
}
template <int D> inline void InverseBelow(Fixed<D>, float *y, const float *X, ptrdiff_t s, float *w);
inline void InverseBelow(int d, float *y, const float *X, ptrdiff_t s, float *w)
{
    InverseAt(y, X, s, w, d - 1);
}

template <class Degree> inline void ForwardLevel(Degree degree, float *X, ptrdiff_t s, float *x, float *w)
{
    const int d = Value(degree);
    const int n = 1 << d;
    const int k = n >> 1;
    // Sums feed the even coefficients, differences the odd ones.
#pragma GCC unroll 16
    for (int i = 0; i < k; ++i) {
        const Ext a = x[i];
        const Ext b = x[n - 1 - i];
        w[i] = static_cast<float>(a + b);
        w[k + i] = static_cast<float>(a - b);
    }
    ForwardBelow(degree, X, 2 * s, w, x);
    const float *c = g_qdiDctCosineTable[d - 1];
#pragma GCC unroll 8
    for (int i = 0; i < k; i += 2) {
        w[k + i] = static_cast<float>(static_cast<Ext>(w[k + i]) * c[i]);
        w[k + i + 1] = static_cast<float>(static_cast<Ext>(w[k + i + 1]) * c[i + 1]);
    }
    ForwardBelow(degree, X + s, 2 * s, w + k, w);
    OddRecurrence(X + s, 2 * s, k);
}

template <class Degree>
inline void InverseLevel(Degree degree, float *y, const float *X, ptrdiff_t s, float *w)
{
    const int d = Value(degree);
    const int n = 1 << d;
    const int k = n >> 1;
    // Even coefficients: the half-size inverse, into y[0 .. k-1].
    InverseBelow(degree, y, X, 2 * s, w);
    // Odd coefficients: the type-IV transform through the cosine weights, a
    // half-size forward transform and the recurrence, into y[k .. n-1].
    const float *c = g_qdiDctCosineTable[d - 1];
#pragma GCC unroll 8
    for (int i = 0; i < k; ++i)
        w[i] = static_cast<float>(X[(2 * i + 1) * s] * static_cast<Ext>(c[i]));
    ForwardBelow(degree, y + k, 1, w, w + k);
    OddRecurrence(y + k, 1, k);
    // Butterfly in place, the pairs (i, k-1-i) together.
#pragma GCC unroll 8
    for (int i = 0; i < k / 2; ++i) {
        const Ext e0 = y[i];
        const Ext e1 = y[k - 1 - i];
        const Ext o0 = y[k + i];
        const Ext o1 = y[n - 1 - i];
        y[i] = static_cast<float>(e0 + o0);
        y[n - 1 - i] = static_cast<float>(e0 - o0);
        y[k - 1 - i] = static_cast<float>(e1 + o1);
        y[k + i] = static_cast<float>(e1 - o1);
    }
}

template <int D> inline void ForwardBelow(Fixed<D>, float *X, ptrdiff_t s, float *x, float *w)
{
    if constexpr (D == 3)
        Forward4(X, s, x);
    else
        ForwardLevel(Fixed<D - 1>(), X, s, x, w);
}

template <int D> inline void InverseBelow(Fixed<D>, float *y, const float *X, ptrdiff_t s, float *w)
{
    if constexpr (D == 3)
        Inverse4(y, X, s);
    else
        InverseLevel(Fixed<D - 1>(), y, X, s, w);
}

void ForwardAt(float *X, ptrdiff_t s, float *x, float *w, int d)
{
    switch (d) {
    case 2:
        Forward4(X, s, x);
        break;
    case 3:
        ForwardLevel(Fixed<3>(), X, s, x, w);
        break;
    case 4:
        ForwardLevel(Fixed<4>(), X, s, x, w);
        break;
    case 5:
        ForwardLevel(Fixed<5>(), X, s, x, w);
        break;
    default:
        ForwardLevel(d, X, s, x, w);
        break;
    }
}

void InverseAt(float *y, const float *X, ptrdiff_t s, float *w, int d)
{
    switch (d) {
    case 2:
        Inverse4(y, X, s);
        break;
    case 3:
        InverseLevel(Fixed<3>(), y, X, s, w);
        break;
    case 4:
        InverseLevel(Fixed<4>(), y, X, s, w);
        break;
    case 5:
        InverseLevel(Fixed<5>(), y, X, s, w);
        break;
    default:
        InverseLevel(d, y, X, s, w);
        break;
    }
}

} // namespace x87
} // namespace

NSL_API int32_t FastForwardDctX87(float *destination, int32_t strideBytes, float *source,
                                  float *work, int32_t degree)
{
    if (!ValidArguments(destination, source, work, strideBytes, degree))
        return 0;
    x87::ForwardAt(destination, strideBytes / 4, source, work, degree);
    return 1;
}

NSL_API int32_t FastInverseDctX87(float *destination, const float *source, int32_t strideBytes,
                                  float *work, int32_t degree)
{
    if (!ValidArguments(destination, source, work, strideBytes, degree))
        return 0;
    x87::InverseAt(destination, source, strideBytes / 4, work, degree);
    return 1;
}

#pragma GCC pop_options

// ---------------------------------------------------------------------------
// SSE form: single precision throughout, four values per operation, the
// 4-point stages as products with the 4x4 matrices.  Caller arrays are
// accessed unaligned; the tables are loaded aligned.
namespace {
namespace sse {

// The degree of a level, compiled into each form's own code.
constexpr int Value(int d)
{
    return d;
}
template <int D> constexpr int Value(Fixed<D>)
{
    return D;
}

void ForwardAt(float *X, ptrdiff_t s, float *x, float *w, int d);
void InverseAt(float *y, const float *X, ptrdiff_t s, float *w, int d);

inline __m128 Reverse(__m128 v)
{
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
}

// X as the sum of the forward matrix's rows weighted by the samples.
inline void Forward4(float *X, ptrdiff_t s, const float *x)
{
    const __m128 r0 = _mm_mul_ps(_mm_set1_ps(x[0]), _mm_load_ps(s_forwardMatrix[0]));
    const __m128 r1 = _mm_mul_ps(_mm_set1_ps(x[1]), _mm_load_ps(s_forwardMatrix[1]));
    const __m128 r2 = _mm_mul_ps(_mm_set1_ps(x[2]), _mm_load_ps(s_forwardMatrix[2]));
    const __m128 r3 = _mm_mul_ps(_mm_set1_ps(x[3]), _mm_load_ps(s_forwardMatrix[3]));
    const __m128 r = _mm_add_ps(_mm_add_ps(r0, r1), _mm_add_ps(r2, r3));
    _mm_store_ss(X, r);
    _mm_store_ss(X + s, _mm_shuffle_ps(r, r, _MM_SHUFFLE(1, 1, 1, 1)));
    _mm_store_ss(X + 2 * s, _mm_movehl_ps(r, r));
    _mm_store_ss(X + 3 * s, _mm_shuffle_ps(r, r, _MM_SHUFFLE(3, 3, 3, 3)));
}

// y as the sum of the inverse matrix's rows weighted by the coefficients.
inline void Inverse4(float *y, const float *X, ptrdiff_t s)
{
    const __m128 r0 = _mm_mul_ps(_mm_set1_ps(X[0]), _mm_load_ps(s_inverseMatrix[0]));
    const __m128 r1 = _mm_mul_ps(_mm_set1_ps(X[s]), _mm_load_ps(s_inverseMatrix[1]));
    const __m128 r2 = _mm_mul_ps(_mm_set1_ps(X[2 * s]), _mm_load_ps(s_inverseMatrix[2]));
    const __m128 r3 = _mm_mul_ps(_mm_set1_ps(X[3 * s]), _mm_load_ps(s_inverseMatrix[3]));
    _mm_storeu_ps(y, _mm_add_ps(_mm_add_ps(r0, r1), _mm_add_ps(r2, r3)));
}

inline void OddRecurrence(float *Z, ptrdiff_t step, int count)
{
    __m128 previous = _mm_load_ss(Z);
    previous = _mm_add_ss(previous, previous);
    _mm_store_ss(Z, previous);
    for (int j = 1; j < count; ++j) {
        float *z = Z + j * step;
        __m128 v = _mm_load_ss(z);
        v = _mm_sub_ss(_mm_add_ss(v, v), previous);
        _mm_store_ss(z, v);
        previous = v;
    }
}

template <int D> inline void ForwardBelow(Fixed<D>, float *X, ptrdiff_t s, float *x, float *w);
inline void ForwardBelow(int d, float *X, ptrdiff_t s, float *x, float *w)
{
    ForwardAt(X, s, x, w, d - 1);
}
template <int D> inline void InverseBelow(Fixed<D>, float *y, const float *X, ptrdiff_t s, float *w);
inline void InverseBelow(int d, float *y, const float *X, ptrdiff_t s, float *w)
{
    InverseAt(y, X, s, w, d - 1);
}

template <class Degree> inline void ForwardLevel(Degree degree, float *X, ptrdiff_t s, float *x, float *w)
{
    const int d = Value(degree);
    const int n = 1 << d;
    const int k = n >> 1; // a multiple of 4
#pragma GCC unroll 8
    for (int i = 0; i < k; i += 4) {
        const __m128 a = _mm_loadu_ps(x + i);
        const __m128 b = Reverse(_mm_loadu_ps(x + n - 4 - i));
        _mm_storeu_ps(w + i, _mm_add_ps(a, b));
        _mm_storeu_ps(w + k + i, _mm_sub_ps(a, b));
    }
    ForwardBelow(degree, X, 2 * s, w, x);
    const float *c = g_qdiDctCosineTable[d - 1];
    if (k == 4) {
        _mm_storeu_ps(w + 4, _mm_mul_ps(_mm_loadu_ps(w + 4), _mm_load_ps(c)));
    } else {
#pragma GCC unroll 4
        for (int i = 0; i < k; i += 8) {
            const __m128 a = _mm_mul_ps(_mm_loadu_ps(w + k + i), _mm_load_ps(c + i));
            const __m128 b = _mm_mul_ps(_mm_loadu_ps(w + k + i + 4), _mm_load_ps(c + i + 4));
            _mm_storeu_ps(w + k + i, a);
            _mm_storeu_ps(w + k + i + 4, b);
        }
    }
    ForwardBelow(degree, X + s, 2 * s, w + k, w);
    OddRecurrence(X + s, 2 * s, k);
}

template <class Degree>
inline void InverseLevel(Degree degree, float *y, const float *X, ptrdiff_t s, float *w)
{
    const int d = Value(degree);
    const int n = 1 << d;
    const int k = n >> 1;
    InverseBelow(degree, y, X, 2 * s, w);
    const float *c = g_qdiDctCosineTable[d - 1];
    if (s == 1) {
#pragma GCC unroll 4
        for (int i = 0; i < k; i += 4) {
            const __m128 a = _mm_loadu_ps(X + 2 * i);
            const __m128 b = _mm_loadu_ps(X + 2 * i + 4);
            const __m128 odd = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
            _mm_storeu_ps(w + i, _mm_mul_ps(odd, _mm_load_ps(c + i)));
        }
    } else {
#pragma GCC unroll 4
        for (int i = 0; i < k; i += 4) {
            const float *o = X + (2 * i + 1) * s;
            const __m128 odd = _mm_setr_ps(o[0], o[2 * s], o[4 * s], o[6 * s]);
            _mm_storeu_ps(w + i, _mm_mul_ps(odd, _mm_load_ps(c + i)));
        }
    }
    ForwardBelow(degree, y + k, 1, w, w + k);
    OddRecurrence(y + k, 1, k);
    if (k == 4) {
        const __m128 e = _mm_loadu_ps(y);
        const __m128 o = _mm_loadu_ps(y + 4);
        _mm_storeu_ps(y, _mm_add_ps(e, o));
        _mm_storeu_ps(y + 4, Reverse(_mm_sub_ps(e, o)));
        return;
    }
    // Butterfly in place on the group pairs (i, k-4-i), which read and write
    // the same eight groups of four.
#pragma GCC unroll 4
    for (int i = 0; i < k / 2; i += 4) {
        const __m128 eLow = _mm_loadu_ps(y + i);
        const __m128 oLow = _mm_loadu_ps(y + k + i);
        const __m128 eHigh = _mm_loadu_ps(y + k - 4 - i);
        const __m128 oHigh = _mm_loadu_ps(y + n - 4 - i);
        _mm_storeu_ps(y + i, _mm_add_ps(eLow, oLow));
        _mm_storeu_ps(y + n - 4 - i, Reverse(_mm_sub_ps(eLow, oLow)));
        _mm_storeu_ps(y + k - 4 - i, _mm_add_ps(eHigh, oHigh));
        _mm_storeu_ps(y + k + i, Reverse(_mm_sub_ps(eHigh, oHigh)));
    }
}

template <int D> inline void ForwardBelow(Fixed<D>, float *X, ptrdiff_t s, float *x, float *w)
{
    if constexpr (D == 3)
        Forward4(X, s, x);
    else
        ForwardLevel(Fixed<D - 1>(), X, s, x, w);
}

template <int D> inline void InverseBelow(Fixed<D>, float *y, const float *X, ptrdiff_t s, float *w)
{
    if constexpr (D == 3)
        Inverse4(y, X, s);
    else
        InverseLevel(Fixed<D - 1>(), y, X, s, w);
}

void ForwardAt(float *X, ptrdiff_t s, float *x, float *w, int d)
{
    switch (d) {
    case 2:
        Forward4(X, s, x);
        break;
    case 3:
        ForwardLevel(Fixed<3>(), X, s, x, w);
        break;
    case 4:
        ForwardLevel(Fixed<4>(), X, s, x, w);
        break;
    case 5:
        ForwardLevel(Fixed<5>(), X, s, x, w);
        break;
    default:
        ForwardLevel(d, X, s, x, w);
        break;
    }
}

void InverseAt(float *y, const float *X, ptrdiff_t s, float *w, int d)
{
    switch (d) {
    case 2:
        Inverse4(y, X, s);
        break;
    case 3:
        InverseLevel(Fixed<3>(), y, X, s, w);
        break;
    case 4:
        InverseLevel(Fixed<4>(), y, X, s, w);
        break;
    case 5:
        InverseLevel(Fixed<5>(), y, X, s, w);
        break;
    default:
        InverseLevel(d, y, X, s, w);
        break;
    }
}

} // namespace sse
} // namespace

NSL_API int32_t FastForwardDctSse(float *destination, int32_t strideBytes, float *source,
                                  float *work, int32_t degree)
{
    if (!ValidArguments(destination, source, work, strideBytes, degree))
        return 0;
    sse::ForwardAt(destination, strideBytes / 4, source, work, degree);
    return 1;
}

NSL_API int32_t FastInverseDctSse(float *destination, const float *source, int32_t strideBytes,
                                  float *work, int32_t degree)
{
    if (!ValidArguments(destination, source, work, strideBytes, degree))
        return 0;
    sse::InverseAt(destination, source, strideBytes / 4, work, degree);
    return 1;
}

// A float stride too large to be counted in 32-bit bytes is refused.
static bool StrideInBytes(int32_t stride, int32_t *strideBytes)
{
    const int64_t bytes = static_cast<int64_t>(stride) * 4;
    if (bytes > INT32_MAX || bytes < INT32_MIN)
        return false;
    *strideBytes = static_cast<int32_t>(bytes);
    return true;
}

NSL_API int32_t FastForwardDct(float *destination, int32_t stride, float *source, float *work,
                               int32_t degree)
{
    int32_t strideBytes;
    if (!StrideInBytes(stride, &strideBytes))
        return 0;
    if (nglGetProcessorType() & NSL_PROCESSOR_SSE)
        return FastForwardDctSse(destination, strideBytes, source, work, degree);
    return FastForwardDctX87(destination, strideBytes, source, work, degree);
}

NSL_API int32_t FastInverseDct(float *destination, const float *source, int32_t stride,
                               float *work, int32_t degree)
{
    int32_t strideBytes;
    if (!StrideInBytes(stride, &strideBytes))
        return 0;
    if (nglGetProcessorType() & NSL_PROCESSOR_SSE)
        return FastInverseDctSse(destination, source, strideBytes, work, degree);
    return FastInverseDctX87(destination, source, strideBytes, work, degree);
}
