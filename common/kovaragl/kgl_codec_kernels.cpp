/*
 * Computes the cosine and rotation tables in double precision, stores them as floats, and applies
 * them and other arithmetic to caller-owned arrays. qordaInitializeTransformTables fills the
 * static tables that the getters hand out, so it has to run before they are read. Both rotation
 * passes take their order of work from MakeSchedule, whose pair offsets match the seven-pair
 * groups that qordaBuildRotationTable writes; changing one side means changing the other. The
 * remaining functions use no shared tables: sum-and-difference steps, saturating conversions,
 * window sums and a colour transform with an SSE path and a scalar one.
 */
#include "common/kovaragl/kgl_codec_kernels.h"

#include "base/nsl_processor.h"
#include "codec/kernels/qdi_sample_convert.h"

#include <cmath>
#include <cstddef>
#include <xmmintrin.h>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kCosineTableCount = 11;  // sizes 2, 4, ..., 2048
constexpr int kGroupPairs = 7;
// Each value is the index step of the chains that use its group: MakeSchedule starts at step 2 and
// multiplies by 8. The ascending order lets the table builder stop at the first value that is too
// large.
constexpr int kGroupParameters[] = {2, 16, 128, 1024};

float g_cosQuarterPi;
float g_twoCosQuarterPi;
float g_cosine2[2], g_cosine4[4], g_cosine8[8], g_cosine16[16], g_cosine32[32], g_cosine64[64],
    g_cosine128[128], g_cosine256[256], g_cosine512[512], g_cosine1024[1024], g_cosine2048[2048];
float *const g_cosineTables[kCosineTableCount] = {
    g_cosine2,   g_cosine4,   g_cosine8,    g_cosine16,   g_cosine32,  g_cosine64,
    g_cosine128, g_cosine256, g_cosine512, g_cosine1024, g_cosine2048};
float g_rotationBlocks[kQordaMaxRotationDegree + 1][kQordaRotationBlockPairs * 2];

bool UseSse()
{
    return (nglGetProcessorType() & NSL_PROCESSOR_SSE) != 0;
}

// True when the float ranges [a, a + n) and [b, b + n) share an element.
bool Overlap(const float *a, const float *b, int n)
{
    // The addresses are compared as integers because ordering pointers into different arrays is
    // unspecified. Ranges that merely touch do not count as overlapping.
    const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    const uintptr_t bytes = static_cast<uintptr_t>(n) * sizeof(float);
    return x < y + bytes && y < x + bytes;
}

// One group of seven rotation pairs for degree k and parameter f.
void BuildGroup(float *pairs, int degree, int f, double pi)
{
    const double g = pi / std::ldexp(1.0, degree + 1);
    double theta[kGroupPairs];
    for (int i = 0; i < kGroupPairs; ++i) {
        // Each angle depends on all earlier ones in the group: b starts at 1 and is folded through
        // theta[0] to theta[i - 1], then set against the cosine of the next multiple of f * g. The
        // angles stay in double, and only the stored sine and cosine are rounded to float, so
        // rounding does not build up along the chain.
        double b = 1.0;
        for (int j = 0; j < i; ++j)
            b = std::cos((j + 1) * f * g) * std::cos(theta[j]) + std::sin(theta[j]) * b;
        theta[i] = std::atan2(b, std::cos((i + 1) * f * g));
        pairs[2 * i] = static_cast<float>(std::sin(theta[i]));
        pairs[2 * i + 1] = static_cast<float>(std::cos(theta[i]));
    }
}

// The schedule of one rotation pass: the rounds of eight-position chains,
// then the closing chain of single rotations.
struct Round
{
    int base;
    int step;
    int groups;
    int pairOffset;  // in pairs
};

struct Schedule
{
    // Degree 30, the largest the passes accept, fills nine of these entries.
    Round rounds[16];
    int roundCount = 0;
    int closingBase = 0;
    int closingStep = 0;
    int closingCount = 0;  // rotations in the closing chain
    int closingPairs = 0;  // pair offset of the closing chain
};

Schedule MakeSchedule(int degree)
{
    Schedule s;
    // Only odd indices are rotated, 2^degree / 2 of them, which makes 2^degree / 16 chains of
    // eight. Even-indexed values stay untouched.
    int m = (1 << degree) / 16;
    int base = 1, step = 2, offset = 0;
    for (;;) {
        s.rounds[s.roundCount++] = {base, step, m, offset};
        offset += kGroupPairs;
        // The next round starts at the last position of the first chain, and its step is the
        // distance between chains, so it links the values that the previous chains carried to
        // their ends.
        base += kGroupPairs * step;
        if (m < 9)
            break;
        m /= 8;
        step *= 8;
    }
    // The m chain ends left over are joined by m - 1 rotations. Degree 8 gives a round of 16
    // chains at base 1, step 2, then 2 chains at base 15, step 16 from pair 7, and finally one
    // rotation of x[127] with x[255] using pair 14. With m = 1, as in degree 4, the closing count
    // stays 0.
    if (m != 1) {
        s.closingBase = base;
        s.closingStep = 8 * step;
        s.closingCount = m - 1;
        s.closingPairs = offset;
    }
    return s;
}

} // namespace

// Rewrites static arrays in place without a lock, so pointers handed out earlier stay valid, but
// no other thread may be reading the tables meanwhile.
NSL_API void qordaInitializeTransformTables()
{
    g_cosQuarterPi = static_cast<float>(std::cos(kPi / 4));
    g_twoCosQuarterPi = static_cast<float>(2 * std::cos(kPi / 4));
    for (int t = 0; t < kCosineTableCount; ++t) {
        const int n = 2 << t;
        for (int i = 0; i < n; ++i)
            g_cosineTables[t][i] = static_cast<float>(std::cos((2 * i + 1) * kPi / (4.0 * n)));
    }
    for (int k = 1; k <= kQordaMaxRotationDegree; ++k)
        qordaBuildRotationTable(g_rotationBlocks[k], k);
}

NSL_API float qordaCosQuarterPi()
{
    return g_cosQuarterPi;
}

NSL_API float qordaTwoCosQuarterPi()
{
    return g_twoCosQuarterPi;
}

NSL_API const float *qordaGetCosineTable(int n)
{
    for (int t = 0; t < kCosineTableCount; ++t)
        if (n == (2 << t))
            return g_cosineTables[t];
    return nullptr;
}

NSL_API const float *qordaGetRotationTable(int degree)
{
    if (degree < 0 || degree > kQordaMaxRotationDegree)
        return nullptr;
    return g_rotationBlocks[degree];
}

NSL_API int qordaBuildRotationTable(float *pairs, int degree)
{
    return qordaBuildRotationTableWithPi(pairs, degree, kPi);
}

NSL_API int qordaBuildRotationTableWithPi(float *pairs, int degree, double pi)
{
    if (pairs == nullptr || degree < 1 || degree > 30)
        return 0;
    int written = 0;
    for (int f : kGroupParameters) {
        // The exception for f = 2 gives degree 1 its one group, although 2 is not below 2^1.
        // Degree 12 passes all four values and writes 28 pairs, which fits the 40 pairs of a
        // shared block.
        if (f != 2 && f >= (1 << degree))
            break;
        BuildGroup(pairs + 2 * written, degree, f, pi);
        written += kGroupPairs;
    }
    return written;
}

NSL_API int qordaGetRotationTableLength(int degree)
{
    if (degree < 1 || degree > 31)
        return 8;
    uint32_t x = 1u << (degree - 1);
    int g = 1;
    // This counts the pairs a pass reads, not those the builder writes. Degree 12 goes from 2048
    // to 256 to 32 and stops because 4 is below 8: three groups give 24, the 21 pairs of three
    // rounds plus 3 closing pairs.
    while (x / 8 >= 8) {
        x /= 8;
        ++g;
    }
    return 8 * g;
}

NSL_API void qordaRotationPass(float *x, const float *pairs, int degree)
{
    // Below degree 4 there is not one full chain of eight odd positions, and MakeSchedule would
    // yield a closing count of -1. The pairs must have been built for the same degree, since their
    // angles depend on it.
    if (x == nullptr || pairs == nullptr || degree < 4 || degree > 30)
        return;
    const Schedule s = MakeSchedule(degree);
    for (int r = 0; r < s.roundCount; ++r) {
        const Round &round = s.rounds[r];
        const float *t = pairs + 2 * round.pairOffset;
        for (int g = 0; g < round.groups; ++g) {
            const int start = round.base + g * 8 * round.step;
            // a carries the running value along the chain: each rotation finishes position i and
            // hands its other result to the next one. The store has to come before a is updated,
            // because both results need the old a.
            float a = x[start];
            for (int i = 0; i < kGroupPairs; ++i) {
                const float sine = t[2 * i], cosine = t[2 * i + 1];
                const float b = x[start + (i + 1) * round.step];
                x[start + i * round.step] = a * cosine - b * sine;
                a = a * sine + b * cosine;
            }
            x[start + kGroupPairs * round.step] = a;
        }
    }
    const float *t = pairs + 2 * s.closingPairs;
    for (int u = 0; u < s.closingCount; ++u) {
        const float sine = t[2 * u], cosine = t[2 * u + 1];
        const int ia = s.closingBase + u * s.closingStep, ib = ia + s.closingStep;
        const float a = x[ia], b = x[ib];
        x[ia] = a * cosine - b * sine;
        x[ib] = b * cosine + a * sine;
    }
}

NSL_API void qordaInverseRotationPass(float *x, const float *pairs, int degree)
{
    if (x == nullptr || pairs == nullptr || degree < 4 || degree > 30)
        return;
    const Schedule s = MakeSchedule(degree);
    const float *t = pairs + 2 * s.closingPairs;
    // Neighbouring closing rotations share a position, so they are undone from last to first, and
    // before the rounds. Each step applies the transposed rotation, with the sign of the sine
    // swapped.
    for (int u = s.closingCount - 1; u >= 0; --u) {
        const float sine = t[2 * u], cosine = t[2 * u + 1];
        const int ia = s.closingBase + u * s.closingStep, ib = ia + s.closingStep;
        const float a = x[ia], b = x[ib];
        x[ia] = a * cosine + b * sine;
        x[ib] = b * cosine - a * sine;
    }
    for (int r = s.roundCount - 1; r >= 0; --r) {
        const Round &round = s.rounds[r];
        const float *tr = pairs + 2 * round.pairOffset;
        for (int g = round.groups - 1; g >= 0; --g) {
            const int start = round.base + g * 8 * round.step;
            float a = x[start + kGroupPairs * round.step];
            for (int i = kGroupPairs - 1; i >= 0; --i) {
                const float sine = tr[2 * i], cosine = tr[2 * i + 1];
                const float out = x[start + i * round.step];
                x[start + (i + 1) * round.step] = -out * sine + a * cosine;
                a = out * cosine + a * sine;
            }
            x[start] = a;
        }
    }
}

NSL_API void qordaSumDifference(float *values, int degree)
{
    if (values == nullptr || degree < 1 || degree > 30)
        return;
    const int pairs = 1 << (degree - 1);
    for (int j = 0; j < pairs; ++j) {
        const float a = values[2 * j], b = values[2 * j + 1];
        values[2 * j] = a + b;
        values[2 * j + 1] = a - b;
    }
}

// Undoes qordaSumDifference up to rounding: (3, 1) becomes (4, 2) there and (3, 1) again here.
NSL_API void qordaHalfSumDifference(float *values, int degree)
{
    if (values == nullptr || degree < 1 || degree > 30)
        return;
    const int pairs = 1 << (degree - 1);
    for (int j = 0; j < pairs; ++j) {
        const float a = values[2 * j], b = values[2 * j + 1];
        values[2 * j] = (a + b) * 0.5f;
        values[2 * j + 1] = (a - b) * 0.5f;
    }
}

NSL_API void qordaMergeSumDifference(float *output, const float *even, const float *odd, int degree)
{
    if (output == nullptr || even == nullptr || odd == nullptr || degree < 1 || degree > 30)
        return;
    const int pairs = 1 << (degree - 1);
    for (int j = 0; j < pairs; ++j) {
        // Only the even-indexed values of one source and the odd-indexed values of the other are
        // used. Both are read before the pair is stored, so output may be the same array as either
        // source.
        const float a = even[2 * j], b = odd[2 * j + 1];
        output[2 * j] = a + b;
        output[2 * j + 1] = a - b;
    }
}

NSL_API void qordaMergeHalfSumDifference(float *output, const float *odd, const float *even, int degree)
{
    if (output == nullptr || even == nullptr || odd == nullptr || degree < 1 || degree > 30)
        return;
    const int pairs = 1 << (degree - 1);
    for (int j = 0; j < pairs; ++j) {
        const float a = even[2 * j], b = odd[2 * j + 1];
        output[2 * j] = (a + b) * 0.5f;
        output[2 * j + 1] = (a - b) * 0.5f;
    }
}

NSL_API void qordaRotatePairs(float *first, float *second, float sine, float cosine, int stride, int count)
{
    if (first == nullptr || second == nullptr)
        return;
    for (int i = 0; i < count; ++i) {
        // The index is widened before multiplying so that a large count and stride do not overflow
        // int.
        const ptrdiff_t at = static_cast<ptrdiff_t>(i) * stride;
        const float a = first[at], b = second[at];
        first[at] = a * cosine - b * sine;
        second[at] = a * sine + b * cosine;
    }
}

NSL_API void qordaFloatToInt16(int16_t *output, int stride, const float *input, int count)
{
    if (output == nullptr || input == nullptr)
        return;
    ConvertFloatToPcm16(output, stride, input, count);
}

NSL_API void qordaInt16ToInt8(int8_t *output, const int16_t *input, int count)
{
    if (output == nullptr || input == nullptr)
        return;
    for (int i = 0; i < count; ++i) {
        const int v = input[i];
        // Clamping happens in int, before the narrowing: 300 becomes 127, where a plain cast would
        // wrap it to 44.
        output[i] = static_cast<int8_t>(v < -128 ? -128 : v > 127 ? 127 : v);
    }
}

NSL_API void qordaInt16ToUInt8(uint8_t *output, const int16_t *input, int count)
{
    if (output == nullptr || input == nullptr)
        return;
    for (int i = 0; i < count; ++i) {
        const int v = input[i];
        output[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

NSL_API void qordaScaleFloats(float *values, int count, float factor)
{
    if (values == nullptr)
        return;
    ScaleFloatArray(values, factor, count);
}

NSL_API void qordaMultiplyFloats(float *values, const float *factors, int count)
{
    if (values == nullptr || factors == nullptr || count <= 0)
        return;
    // A factor array that starts below the values and reaches into them
    // would be read after its elements were changed element by element:
    // the blocked form would read them unchanged, so it is not used.
    if (factors < values && Overlap(values, factors, count)) {
        // With values {2, 3} and factors starting one element lower at a 5, the first product 10
        // becomes the second factor, giving {10, 30}; reading the factors unchanged would give
        // {10, 6}.
        for (int i = 0; i < count; ++i)
            values[i] = values[i] * factors[i];
        return;
    }
    MultiplyFloatArrays(values, factors, count);
}

NSL_API double qordaFactorial(int n)
{
    // Exact for the arguments up to 19 that qordaBesselI0 passes; above 170 the product becomes
    // infinite.
    double product = 1.0;
    for (int i = 2; i <= n; ++i)
        product *= i;
    return product;
}

NSL_API double qordaBesselI0(double x)
{
    double sum = 0.0;
    // The series is cut after 20 terms, so accuracy falls as x grows. At x = 0 the first term is
    // pow(0, 0) = 1 and the sum is 1.
    for (int i = 0; i < 20; ++i) {
        const double term = std::pow(x / 2, i) / qordaFactorial(i);
        sum += term * term;
    }
    return sum;
}

NSL_API void qordaKaiserWindow(float *output, int n, double alpha)
{
    if (output == nullptr || n < 0)
        return;
    // A single point would divide by n = 0 below, so it is set to the window's peak directly.
    // Otherwise output needs room for n + 1 values.
    if (n == 0) {
        output[0] = 1.0f;
        return;
    }
    const double denominator = qordaBesselI0(kPi * alpha);
    for (int i = 0; i <= n; ++i) {
        const double t = 2.0 * i / n - 1.0;
        const double root = std::sqrt(std::fmax(0.0, 1.0 - t * t));
        output[i] = static_cast<float>(qordaBesselI0(kPi * alpha * root) / denominator);
    }
}

NSL_API void qordaCumulativeKaiserWindow(float *output, float *scratch, double alpha, int n)
{
    if (output == nullptr || scratch == nullptr || n <= 0)
        return;
    qordaKaiserWindow(scratch, n, alpha);
    double total = 0.0;
    for (int i = 0; i <= n; ++i)
        total += scratch[i];
    double running = 0.0;
    // The total includes the last window value but this loop stops before it, so the final output
    // stays below 1. As the window is symmetric, output[i] and output[n - 1 - i] add up to 1 apart
    // from rounding; n = 1 gives 0.5.
    for (int i = 0; i < n; ++i) {
        running += scratch[i];
        output[i] = static_cast<float>(running / total);
    }
}

NSL_API void qordaTransformColourPlanes(float *p, float *q, float *r, int count)
{
    if (p == nullptr || q == nullptr || r == nullptr || count <= 0)
        return;
    // The weights for q sum to 1 and those for p and r to 0, so three equal inputs of 12 give q =
    // 12 and p = r = 0, up to rounding.
    const float qp = 0.5833333333333334f, qr = 0.2916666666666667f, qq = 0.125f;
    const float pp = -0.3333333333333333f, pr = -0.16666666666666666f, pq = 0.5f;
    const float rp = -0.3888888888888889f, rr = 0.4722222222222222f, rq = -0.08333333333333333f;
    int i = 0;
    // Overlapping planes take the scalar loop, because a block of four would load elements before
    // earlier stores had changed them. Both paths add the terms in the same order; reordering one
    // would change its rounding.
    if (UseSse() && !Overlap(p, q, count) && !Overlap(p, r, count) && !Overlap(q, r, count)) {
        const __m128 vqp = _mm_set1_ps(qp), vqr = _mm_set1_ps(qr), vqq = _mm_set1_ps(qq);
        const __m128 vpp = _mm_set1_ps(pp), vpr = _mm_set1_ps(pr), vpq = _mm_set1_ps(pq);
        const __m128 vrp = _mm_set1_ps(rp), vrr = _mm_set1_ps(rr), vrq = _mm_set1_ps(rq);
        for (; i + 4 <= count; i += 4) {
            const __m128 a = _mm_loadu_ps(p + i), b = _mm_loadu_ps(q + i), c = _mm_loadu_ps(r + i);
            const __m128 nq = _mm_add_ps(_mm_add_ps(_mm_mul_ps(vqp, a), _mm_mul_ps(vqr, c)), _mm_mul_ps(vqq, b));
            const __m128 np = _mm_add_ps(_mm_add_ps(_mm_mul_ps(vpp, a), _mm_mul_ps(vpr, c)), _mm_mul_ps(vpq, b));
            const __m128 nr = _mm_add_ps(_mm_add_ps(_mm_mul_ps(vrp, a), _mm_mul_ps(vrr, c)), _mm_mul_ps(vrq, b));
            _mm_storeu_ps(q + i, nq);
            _mm_storeu_ps(p + i, np);
            _mm_storeu_ps(r + i, nr);
        }
    }
    // Finishes what the blocks of four leave, such as the last 2 of 10 elements, or does all the
    // work when the SSE path was not taken.
    for (; i < count; ++i) {
        const float a = p[i], b = q[i], c = r[i];
        q[i] = qp * a + qr * c + qq * b;
        p[i] = pp * a + pr * c + pq * b;
        r[i] = rp * a + rr * c + rq * b;
    }
}
