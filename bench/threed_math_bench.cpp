// The 3D math types against plain loops of the same formulas and against the
// previous generation's vector-math table, in the same run: the
// single-precision matrix transforming 2^20 vertex-array vectors (plain C++
// loop; the table's TransformVectors in its SSE and x87 sets), 10^6 4x4 and
// 3x3 matrix products, 3x3 inverses, vector normalisations and quaternion
// slerps (plain loops), and the table's 3x4 InverseMatrix and MulMatrix of
// both sets beside the single-precision forms.  The best of several rounds
// is reported; a ratio above 1 means the 3D math type is faster.
#include "base/nsl_processor.h"
#include "bench/bench_timing.h"
#include "kernels/ngl_vector_math.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_float_quaternion.h"
#include "threed/math/k3d_matrix.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// kPool has to stay a power of two: "& kMask" (1023) then wraps an index as "% kPool" would. The
// loops pair entry i with entry i * 7 + 3, so i = 146 gives 1025 and wraps to 1. The two indices
// differ by 6i + 3, which is odd, so an entry is never paired with itself.
constexpr int kRounds = 5, kVectors = 1 << 20, kOperations = 1000000, kPool = 1024, kMask = kPool - 1;

template <class Fn> double Best(Fn fn)
{
    return BestOf(kRounds, fn);
}

// Both times come in seconds and are scaled to milliseconds for printing; 0.010 for ours against
// 0.015 for the reference gives a ratio of 1.5.
void Report(const char *name, double ours, double reference, const char *referenceName)
{
    std::printf("%-34s %8.2f ms   %-30s %8.2f ms   speed ratio %.3f\n", name, ours * 1e3, referenceName,
                reference * 1e3, reference / ours);
}

// A fixed seed repeats the same sequence on each run, so timings of separate runs work on the same
// operands.
uint32_t g_seed = 12345;
double Next()
{
    // The unsigned product wraps modulo 2^32, which the generator relies on.
    g_seed = g_seed * 1664525u + 1013904223u;
    // The low 8 bits are dropped and the upper 24 scaled to [-1, 1): 0 gives -1, 0x800000 gives 0,
    // and the largest value stays just below 1.
    return double(g_seed >> 8) / double(1 << 24) * 2 - 1;
}

K3DMatrix RandomMatrix()
{
    K3DMatrix m;
    double *e[9] = {&m.m00, &m.m01, &m.m02, &m.m10, &m.m11, &m.m12, &m.m20, &m.m21, &m.m22};
    // Indices 0, 4 and 8 are the diagonal. Adding 3 puts those elements in [2, 4) while the others
    // stay in [-1, 1), which keeps the matrices well away from singular in practice, as the
    // inverse loops need.
    for (int i = 0; i < 9; ++i)
        *e[i] = Next() + (i % 4 == 0 ? 3 : 0);
    return m;
}

// Switches global state: the processor word is set first because the table is then set up from it.
// The choice holds until the next call, so a caller has to put the detected word back after its
// measurements.
void UseVectorSet(uint32_t processor)
{
    nglSetProcessorType(processor);
    nglSetupVectorMath();
}

// The formulas written out as plain loops, for the reference times.
void PlainTransform(const float *m, float *dst, const float *src, int count)
{
    for (int i = 0; i < count; ++i, src += 4, dst += 4)
    {
        // The three inputs are read before anything is written, so dst may be the same array as
        // src. The fourth element of each matrix row is skipped and dst[3] keeps its old value.
        const float x = src[0], y = src[1], z = src[2];
        dst[0] = m[0] * x + m[1] * y + m[2] * z;
        dst[1] = m[4] * x + m[5] * y + m[6] * z;
        dst[2] = m[8] * x + m[9] * y + m[10] * z;
    }
}

// r must not overlap a or b, since elements are stored while their rows and columns are still
// being read.
void PlainProduct4(float (&r)[4][4], const float (&a)[4][4], const float (&b)[4][4])
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j] + a[i][3] * b[3][j];
}

void PlainProduct3(double *r, const double *a, const double *b)
{
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
}

// Cofactors over the determinant, which is expanded along the first row; d must not overlap m. For
// diag(2, 4, 5), c00 is 20, det is 40 and r is 0.025, so d[0] becomes 0.5.
void PlainInverse3(double *d, const double *m)
{
    const double c00 = m[4] * m[8] - m[7] * m[5];
    const double det = (m[5] * m[6] - m[3] * m[8]) * m[1] + c00 * m[0] + (m[7] * m[3] - m[4] * m[6]) * m[2];
    double r = 1.0 / det;
    // A zero determinant makes the reciprocal infinite; with r set to 0 a finite singular matrix
    // yields zeros instead of infinities and NaNs.
    if (std::isinf(r))
        r = 0;
    d[0] = c00 * r;
    d[1] = (m[7] * m[2] - m[8] * m[1]) * r;
    d[2] = (m[1] * m[5] - m[4] * m[2]) * r;
    d[3] = (m[5] * m[6] - m[8] * m[3]) * r;
    d[4] = (m[8] * m[0] - m[2] * m[6]) * r;
    d[5] = (m[2] * m[3] - m[5] * m[0]) * r;
    d[6] = (m[7] * m[3] - m[4] * m[6]) * r;
    d[7] = (m[1] * m[6] - m[7] * m[0]) * r;
    d[8] = (m[4] * m[0] - m[1] * m[3]) * r;
}

void PlainNormalize(float *v)
{
    const double length = std::sqrt(double(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
    // A zero vector is left as it is, which avoids dividing by zero. (3, 4, 0) has length 5 and
    // becomes (0.6, 0.8, 0).
    if (length > 0)
    {
        const float r = float(1.0 / length);
        v[0] *= r;
        v[1] *= r;
        v[2] *= r;
    }
}

void PlainSlerp(float *q, const float *q0, const float *q1, double t)
{
    float d = q0[0] * q1[0] + q0[1] * q1[1] + q0[2] * q1[2] + q0[3] * q1[3];
    // For unit inputs that are nearly equal or opposite, sin(theta) approaches 0 and the weights
    // below would divide by it, so q0 is returned whatever t is.
    if (d * d >= 0.9999999999)
    {
        std::memcpy(q, q0, 16);
        return;
    }
    double k = 1;
    // q and -q are the same rotation, so a negative dot product is flipped, and q0's weight with
    // it, to take the shorter arc. With d = -0.5 and t = 0.5, theta is 60 degrees and the weights
    // are about -0.577 and 0.577.
    if (d < 0)
    {
        k = -1;
        d = -d;
    }
    const double theta = std::acos(double(d)), s = std::sin(theta);
    const float u = float(std::sin((1 - t) * theta) / s * k), v = float(std::sin(t * theta) / s);
    for (int i = 0; i < 4; ++i)
        q[i] = q0[i] * u + q1[i] * v;
    const float norm = float(std::sqrt(double(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3])));
    if (norm >= 1e-10)
    {
        const float r = float(1.0 / norm);
        for (int i = 0; i < 4; ++i)
            q[i] *= r;
    }
}

} // namespace

int main()
{
    nglSetProcessorType(0);
    nglInitializeFpuState();
    const uint32_t processor = nglGetProcessorType();
    // Clearing the three SSE bits and keeping the rest makes the table fall back to its x87 set.
    const uint32_t x87 = processor & ~uint32_t(NSL_PROCESSOR_SSE | NSL_PROCESSOR_SSE2 | NSL_PROCESSOR_SSE3);
    std::printf("processor word 0x%X; %d vectors, %d operations over %d operands, best of %d rounds\n", processor,
                kVectors, kOperations, kPool, kRounds);

    // Transforming a vertex array.
    std::vector<K3DFloatVector4> source(kVectors), output(kVectors);
    for (int i = 0; i < kVectors; ++i)
        source[i] = K3DFloatVector4(float(i % 1000) * 0.25f - 100.0f, float(i % 777) * 0.5f, float(i % 555), 1.0f);
    const K3DFloatMatrix matrix(K3DMatrix(K3DVector(0.8, 0.8, 1)));
    float table[12];
    // The plain loop and the table take bare floats, so this relies on the matrix starting with
    // three rows of four floats.
    std::memcpy(table, &matrix, sizeof table);
    const double ours = Best([&] {
        for (int i = 0; i < kVectors; ++i)
            matrix.TransformVector(output[i], source[i]);
    });
    const double plain = Best([&] { PlainTransform(table, &output[0].x, &source[0].x, kVectors); });
    // The bit is set explicitly so that this row measures the SSE set even if the detected word
    // lacks it.
    UseVectorSet(processor | NSL_PROCESSOR_SSE);
    const double sse = Best([&] { g_nglVectorMath.TransformVectors(table, &output[0].x, &source[0].x, nullptr, kVectors); });
    UseVectorSet(x87);
    const double x87Time =
        Best([&] { g_nglVectorMath.TransformVectors(table, &output[0].x, &source[0].x, nullptr, kVectors); });
    // Back to the detected word, so that the measurements that follow do not run under the x87
    // choice.
    UseVectorSet(processor);
    Report("K3DFloatMatrix::TransformVector", ours, plain, "plain C++ loop");
    Report("K3DFloatMatrix::TransformVector", ours, sse, "TransformVectors, SSE set");
    Report("K3DFloatMatrix::TransformVector", ours, x87Time, "TransformVectors, x87 set");

    // Operand pools, cycled so that the work stays in the cache and the
    // results are stored.
    std::vector<K3DMatrix> doubles(kPool), doubleOut(kPool);
    std::vector<K4DFloatMatrix> fours(kPool), fourOut(kPool);
    std::vector<K3DFloatMatrix> singles(kPool), singleOut(kPool);
    std::vector<K3DPackedFloatMatrix> packed(kPool), packedOut(kPool);
    std::vector<K3DFloatVector> vectors(kPool), vectorOut(kPool);
    std::vector<K3DFloatQuaternion> quaternions(kPool), quaternionOut(kPool);
    for (int i = 0; i < kPool; ++i)
    {
        doubles[i] = RandomMatrix();
        singles[i] = K3DFloatMatrix(doubles[i]);
        const K3DMatrix &d = doubles[i];
        packed[i] = K3DPackedFloatMatrix(float(d.m00), float(d.m01), float(d.m02), float(d.m10), float(d.m11),
                                         float(d.m12), float(d.m20), float(d.m21), float(d.m22));
        // Here j % 5 == 0 picks the diagonal of the 4x4 matrix: 0, 5, 10 and 15.
        for (int j = 0; j < 16; ++j)
            fours[i].m[j / 4][j % 4] = float(Next() + (j % 5 == 0 ? 3 : 0));
        vectors[i] = K3DFloatVector(float(Next()), float(Next()), float(Next()));
        quaternions[i] = K3DFloatQuaternion(float(Next()), float(Next()), float(Next()), float(Next()));
        // Slerp takes the dot product as the cosine of the angle, which holds only for unit
        // quaternions.
        quaternions[i].Normalize();
    }

    double a = Best([&] {
        for (int i = 0; i < kOperations; ++i)
            fourOut[i & kMask] = fours[i & kMask] * fours[(i * 7 + 3) & kMask];
    });
    double b = Best([&] {
        for (int i = 0; i < kOperations; ++i)
            PlainProduct4(fourOut[i & kMask].m, fours[i & kMask].m, fours[(i * 7 + 3) & kMask].m);
    });
    Report("K4DFloatMatrix product", a, b, "plain loop");

    a = Best([&] {
        for (int i = 0; i < kOperations; ++i)
            doubleOut[i & kMask] = doubles[i & kMask] * doubles[(i * 7 + 3) & kMask];
    });
    b = Best([&] {
        // Passing &m00 treats a K3DMatrix as nine consecutive doubles in row order.
        for (int i = 0; i < kOperations; ++i)
            PlainProduct3(&doubleOut[i & kMask].m00, &doubles[i & kMask].m00, &doubles[(i * 7 + 3) & kMask].m00);
    });
    Report("K3DMatrix product", a, b, "plain loop");

    a = Best([&] {
        for (int i = 0; i < kOperations; ++i)
            doubleOut[i & kMask].InverseOf(doubles[(i * 7 + 3) & kMask]);
    });
    b = Best([&] {
        for (int i = 0; i < kOperations; ++i)
            PlainInverse3(&doubleOut[i & kMask].m00, &doubles[(i * 7 + 3) & kMask].m00);
    });
    Report("K3DMatrix::InverseOf", a, b, "plain loop");

    a = Best([&] {
        for (int i = 0; i < kOperations; ++i)
        {
            // Normalize works in place, so it gets a copy; otherwise later passes over the pool
            // would meet vectors already of unit length. The plain loop pays for the same copy.
            K3DFloatVector v = vectors[(i * 7 + 3) & kMask];
            v.Normalize();
            vectorOut[i & kMask] = v;
        }
    });
    b = Best([&] {
        for (int i = 0; i < kOperations; ++i)
        {
            K3DFloatVector v = vectors[(i * 7 + 3) & kMask];
            PlainNormalize(&v.x);
            vectorOut[i & kMask] = v;
        }
    });
    Report("K3DFloatVector::Normalize", a, b, "plain loop");

    a = Best([&] {
        // t runs from 0 to 255/256. As 256 divides kPool, a given output slot gets the same t on
        // each pass.
        for (int i = 0; i < kOperations; ++i)
            quaternionOut[i & kMask].Slerp(quaternions[i & kMask], quaternions[(i * 7 + 3) & kMask], (i & 255) / 256.0);
    });
    b = Best([&] {
        // Starting at w requires it to be the first of four consecutive floats.
        for (int i = 0; i < kOperations; ++i)
            PlainSlerp(&quaternionOut[i & kMask].w, &quaternions[i & kMask].w, &quaternions[(i * 7 + 3) & kMask].w,
                       (i & 255) / 256.0);
    });
    Report("K3DFloatQuaternion::Slerp", a, b, "plain loop");

    // The table's 3x4 matrix operations beside the single-precision forms.
    a = Best([&] {
        for (int i = 0; i < kOperations; ++i)
            singleOut[i & kMask].InverseOf(singles[(i * 7 + 3) & kMask]);
    });
    // Measured once, outside the loop over the sets, and compared with both of them.
    const double packedProduct = Best([&] {
        for (int i = 0; i < kOperations; ++i)
            packedOut[i & kMask] = packed[i & kMask] * packed[(i * 7 + 3) & kMask];
    });
    for (const uint32_t set : {processor | NSL_PROCESSOR_SSE, x87})
    {
        UseVectorSet(set);
        const bool fSSE = set & NSL_PROCESSOR_SSE;
        b = Best([&] {
            for (int i = 0; i < kOperations; ++i)
                g_nglVectorMath.InverseMatrix(&singleOut[i & kMask].m00, &singles[(i * 7 + 3) & kMask].m00);
        });
        Report("K3DFloatMatrix::InverseOf", a, b, fSSE ? "InverseMatrix, SSE set" : "InverseMatrix, x87 set");
        b = Best([&] {
            for (int i = 0; i < kOperations; ++i)
            {
                // MulMatrix multiplies into its first argument, so the left operand is restored
                // before each call; without this, products would pile up from pass to pass. The
                // copy counts in the table's time.
                singleOut[i & kMask] = singles[i & kMask];
                g_nglVectorMath.MulMatrix(&singleOut[i & kMask].m00, &singles[(i * 7 + 3) & kMask].m00);
            }
        });
        Report("K3DPackedFloatMatrix product", packedProduct, b, fSSE ? "MulMatrix, SSE set" : "MulMatrix, x87 set");
    }
    UseVectorSet(processor);
    return 0;
}
