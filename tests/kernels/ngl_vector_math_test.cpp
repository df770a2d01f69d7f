// The vector-math table: its initial set and the selection by the flag
// word, then every slot in both sets against double-precision references,
// with the differences the sets are allowed (fourth floats, guards).
#include "kernels/ngl_vector_math.h"
#include "base/nsl_processor.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <vector>

namespace {

// One set of routines to test: the label for failure traces, the flag word that selects the set,
// and which of the two expectations applies where the sets differ.
struct Form
{
    const char *name;
    uint32_t flags;
    bool sse;
};
// Bit 0x08 decides: 0x1A contains it and 0x02 does not.
const Form kForms[] = {{"x87", 0x02, false}, {"SSE", 0x1A, true}};

// The flag word has to be set first, because the set-up fills the global table according to it.
// Setting the type alone would leave the previous routines in place.
void UseForm(const Form &form)
{
    nglSetProcessorType(form.flags);
    nglSetupVectorMath();
}

// The tests switch one global table, so the tear-down sets the flag word back to 0 and fills the
// table again. Without it the set chosen last by one test would carry over into the next.
class VectorMathTest : public testing::Test
{
protected:
    void TearDown() override
    {
        nglSetProcessorType(0);
        nglSetupVectorMath();
    }
};

// The table seen as 27 plain pointers, so that the sets can be compared slot by slot without
// naming the members.
typedef void *Slots[27];

void ReadSlots(Slots &slots)
{
    // A routine added to or removed from the table stops the build here until the count 27 is
    // brought up to date, along with the loops and slot numbers that rely on it.
    static_assert(sizeof(Slots) == sizeof(NGL_VECTOR_MATH));
    std::memcpy(slots, &g_nglVectorMath, sizeof slots);
}

// Gives the bit pattern, for checks where float comparison is too weak: -0 equals +0, and a NaN is
// not even equal to itself.
uint32_t Bits(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

// A matrix of three rows of four floats; the fourth floats carry markers.
struct Matrix
{
    // Rows follow each other with a stride of four, so element (1, 2) is m[6] and the fourth float
    // of row 1 is m[7].
    float m[12];
    float &at(int i, int j) { return m[4 * i + j]; }
    float at(int i, int j) const { return m[4 * i + j]; }
};

// The generator is taken by reference, so successive calls give different matrices while a fixed
// seed keeps the run repeatable.
Matrix RandomMatrix(std::mt19937 &generator)
{
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    Matrix a;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            a.at(i, j) = value(generator);
        // Markers 100 to 102 lie far outside the range -2 to 2 of the other values, so a fourth
        // float that leaks into a result shows up at once.
        a.at(i, 3) = 100.0f + i;
    }
    return a;
}

Matrix Identity()
{
    Matrix a = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}};
    return a;
}

// Row-by-column product of the 3x3 parts, in double.
void ExpectProduct(const Matrix &a, const Matrix &b, const Matrix &actual, double tolerance)
{
    // The fourth column is left out here, because the two sets treat it differently; callers check
    // it themselves.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // The first factor is widened before the multiplication, so neither the products nor
            // the sum round to float and the reference is much finer than the tolerance.
            double sum = 0;
            for (int k = 0; k < 3; ++k)
                sum += static_cast<double>(a.at(i, k)) * b.at(k, j);
            EXPECT_NEAR(sum, actual.at(i, j), tolerance) << i << "," << j;
        }
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

} // namespace

// The table as the program starts, copied during static initialisation,
// before any test changes the flag word (tests of other kernels may run
// first).
struct StartupTable
{
    NGL_VECTOR_MATH table;
    // C++ sets no order between dynamic initialisers of different source files. The copy is
    // therefore meaningful only as long as the table is filled by constant initialisation and not
    // by a constructor elsewhere.
    StartupTable() { std::memcpy(&table, &g_nglVectorMath, sizeof table); }
} g_startupTable;

// Before any set-up the table already holds the x87 set, the one a flag
// word without 0x08 selects.
TEST_F(VectorMathTest, TableStartsWithTheX87SetAndFollowsTheFlagWord)
{
    Slots initial, x87, sse, again;
    std::memcpy(initial, &g_startupTable.table, sizeof initial);
    {
        // Every slot works before the set-up.
        float v[3] = {3, 0, 4}, length = 0;
        // The calls go through the start-up copy, not the global table, which an earlier test may
        // have filled again. The vector (3, 0, 4) has length 5.
        g_startupTable.table.VectorLength(&length, v);
        EXPECT_EQ(5.0f, length);
        float zero[3] = {0, 0, 0};
        g_startupTable.table.NormalizeVector(zero);
        EXPECT_EQ(0.0f, zero[0]); // the x87 guard
    }
    // Three flag words in turn: other bits without 0x08 give the x87 set, 0x08 alone gives the SSE
    // set, and 0x01 must lead back to the x87 set. That last step shows that a set-up also
    // replaces SSE routines already in the table.
    nglSetProcessorType(0x02 | 0x10);
    nglSetupVectorMath();
    ReadSlots(x87);
    nglSetProcessorType(0x08);
    nglSetupVectorMath();
    ReadSlots(sse);
    nglSetProcessorType(0x01);
    nglSetupVectorMath();
    ReadSlots(again);

    for (int slot = 0; slot < 27; ++slot) {
        EXPECT_NE(nullptr, initial[slot]) << slot;
        EXPECT_EQ(initial[slot], x87[slot]) << slot;
        EXPECT_EQ(initial[slot], again[slot]) << slot;
        // The numbers 0 and 9 are positions in the table, so reordering its members means changing
        // them here too.
        if (slot == 0 || slot == 9) // the sign flips are shared
            EXPECT_EQ(x87[slot], sse[slot]) << slot;
        else
            EXPECT_NE(x87[slot], sse[slot]) << slot;
    }
}

TEST_F(VectorMathTest, SingleVectorOperations)
{
    std::mt19937 generator(1);
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    for (const Form &form : kForms) {
        SCOPED_TRACE(form.name);
        UseForm(form);
        const NGL_VECTOR_MATH &t = g_nglVectorMath;
        for (int round = 0; round < 50; ++round) {
            // Operands sit in four-float buffers whose fourth float must
            // survive: the routines touch exactly twelve bytes.
            float a[4] = {value(generator), value(generator), value(generator), 77.0f};
            float b[4] = {value(generator), value(generator), value(generator), 88.0f};
            const double ax = a[0], ay = a[1], az = a[2], bx = b[0], by = b[1], bz = b[2];
            // The shift by 5 puts the scale between 1 and 9, so DivVector does not meet a zero or
            // tiny divisor.
            const float s = value(generator) + 5.0f;
            float r[4], out = 0;

            // The routines overwrite their first operand, so r is loaded from a again before each
            // of them. The copy takes four floats to bring the marker 77 along.
            std::memcpy(r, a, sizeof r);
            t.AddVector(r, b);
            EXPECT_NEAR(ax + bx, r[0], 1e-6);
            EXPECT_NEAR(az + bz, r[2], 1e-6);
            EXPECT_EQ(77.0f, r[3]);
            std::memcpy(r, a, sizeof r);
            t.SubVector(r, b);
            EXPECT_NEAR(ay - by, r[1], 1e-6);
            EXPECT_EQ(77.0f, r[3]);
            std::memcpy(r, a, sizeof r);
            t.ScaleVector(r, s);
            EXPECT_NEAR(ax * s, r[0], 1e-5);
            EXPECT_NEAR(az * s, r[2], 1e-5);
            EXPECT_EQ(77.0f, r[3]);
            std::memcpy(r, a, sizeof r);
            t.DivVector(r, s);
            EXPECT_NEAR(ay / s, r[1], 1e-6);
            EXPECT_EQ(77.0f, r[3]);
            std::memcpy(r, a, sizeof r);
            // The result is a x b in this order; with the operands swapped, the three signs would
            // flip.
            t.ExteriorProduct(r, b);
            EXPECT_NEAR(ay * bz - az * by, r[0], 1e-5);
            EXPECT_NEAR(az * bx - ax * bz, r[1], 1e-5);
            EXPECT_NEAR(ax * by - ay * bx, r[2], 1e-5);
            EXPECT_EQ(77.0f, r[3]);
            t.InnerProduct(&out, a, b);
            // The sum can come near 48 in size, where neighbouring floats are about 4e-6 apart,
            // hence a wider tolerance than for the additions.
            EXPECT_NEAR(ax * bx + ay * by + az * bz, out, 2e-5);
            const double length = std::sqrt(ax * ax + ay * ay + az * az);
            t.VectorLength(&out, a);
            EXPECT_NEAR(length, out, 1e-5);
            std::memcpy(r, a, sizeof r);
            t.NormalizeVector(r);
            EXPECT_NEAR(ax / length, r[0], 1e-6);
            EXPECT_NEAR(az / length, r[2], 1e-6);
            EXPECT_EQ(77.0f, r[3]);
        }

        // The sign flips are integer operations: zeros and NaNs flip too.
        float v[4] = {0.0f, -1.5f, kNaN, 5.0f};
        // The bits are taken before the call because NegateVector works in place. The result must
        // differ in the sign bit alone, with the rest of the NaN kept.
        const uint32_t nanBits = Bits(v[2]);
        t.NegateVector(v);
        EXPECT_EQ(0x80000000u, Bits(v[0]));
        EXPECT_EQ(1.5f, v[1]);
        EXPECT_EQ(nanBits ^ 0x80000000u, Bits(v[2]));
        EXPECT_EQ(5.0f, v[3]);

        // The zero vector: the x87 guard leaves it, the SSE set divides 0 by 0.
        float zero[3] = {0, 0, 0};
        t.NormalizeVector(zero);
        // The same loop serves both sets: a component must be NaN exactly when the set is SSE, as
        // 0 / 0 gives NaN.
        for (float c : zero)
            EXPECT_EQ(form.sse, std::isnan(c));
        // A squared length below 2^-126: kept by the x87 guard; in single
        // precision the length itself is 0.
        float tiny[3] = {1e-30f, 0, 0};
        // The square of 1e-30 is 1e-60, far below the smallest float of about 1.4e-45. A length
        // computed in single precision is then 0, and 1e-30 / 0 gives infinity.
        t.NormalizeVector(tiny);
        if (!form.sse)
            EXPECT_EQ(1e-30f, tiny[0]);
        else
            EXPECT_TRUE(std::isinf(tiny[0]));
    }
}

// The matrix routines against double references, with each set's own
// handling of the fourth floats (markers 100, 101, 102 in A; 200 ... in B).
TEST_F(VectorMathTest, MatrixOperationsAndFourthFloats)
{
    std::mt19937 generator(2);
    for (const Form &form : kForms) {
        SCOPED_TRACE(form.name);
        UseForm(form);
        const NGL_VECTOR_MATH &t = g_nglVectorMath;
        for (int round = 0; round < 20; ++round) {
            const Matrix a = RandomMatrix(generator);
            Matrix b = RandomMatrix(generator);
            // The markers of B become 200 to 202, so sums, differences and products show which
            // matrix a fourth float came from.
            for (int i = 0; i < 3; ++i)
                b.at(i, 3) = 200.0f + i;
            Matrix r;

            r = a;
            t.AddMatrix(r.m, b.m);
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j)
                    EXPECT_NEAR(static_cast<double>(a.at(i, j)) + b.at(i, j), r.at(i, j), 1e-6);
                // The SSE set works on whole rows of four, so row 0 ends in 100 + 200 = 300, while
                // the x87 set leaves the 100 of A.
                EXPECT_EQ(form.sse ? a.at(i, 3) + b.at(i, 3) : a.at(i, 3), r.at(i, 3));
            }
            r = a;
            t.SubMatrix(r.m, b.m);
            for (int i = 0; i < 3; ++i) {
                EXPECT_NEAR(static_cast<double>(a.at(i, 1)) - b.at(i, 1), r.at(i, 1), 1e-6);
                EXPECT_EQ(form.sse ? a.at(i, 3) - b.at(i, 3) : a.at(i, 3), r.at(i, 3));
            }
            r = a;
            t.ScaleMatrix(r.m, 0.5f);
            for (int i = 0; i < 3; ++i) {
                // Multiplying by 0.5 merely lowers the exponent of these values, so exact equality
                // can be asked for.
                EXPECT_EQ(a.at(i, 2) * 0.5f, r.at(i, 2));
                EXPECT_EQ(form.sse ? a.at(i, 3) * 0.5f : a.at(i, 3), r.at(i, 3));
            }
            r = a;
            t.NegateMatrix(r.m);
            // The sign flip is one routine shared by both sets, so here the fourth floats change
            // sign in both of them.
            for (int k = 0; k < 12; ++k)
                EXPECT_EQ(Bits(a.m[k]) ^ 0x80000000u, Bits(r.m[k]));

            const float scale[3] = {2.0f, -3.0f, 0.25f};
            r = a;
            // Column j is multiplied by scale[j], not row j. The SSE set multiplies the fourth
            // column by 0, which wipes out the markers.
            t.MagnifyByVector(r.m, scale);
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j)
                    EXPECT_EQ(a.at(i, j) * scale[j], r.at(i, j));
                EXPECT_EQ(form.sse ? 0.0f : a.at(i, 3), r.at(i, 3));
            }

            r = a;
            t.MulMatrix(r.m, b.m);
            ExpectProduct(a, b, r, 1e-5);
            for (int i = 0; i < 3; ++i) {
                // In the SSE set the fourth column is computed like the others, from the row of A
                // and the markers of B; A's own marker does not enter. The sum can pass 1000, so
                // the tolerance is wider than for the 3x3 part.
                const double fourth = static_cast<double>(a.at(i, 0)) * b.at(0, 3) +
                                      static_cast<double>(a.at(i, 1)) * b.at(1, 3) +
                                      static_cast<double>(a.at(i, 2)) * b.at(2, 3);
                EXPECT_NEAR(form.sse ? fourth : a.at(i, 3), r.at(i, 3), 1e-3);
            }
            // B = A x B, and the product of a matrix with itself in place.
            r = b;
            // PremulMatrix writes to its second argument, whereas MulMatrix writes to its first.
            t.PremulMatrix(a.m, r.m);
            ExpectProduct(a, b, r, 1e-5);
            r = a;
            // Both arguments are the same matrix, so a routine that stored a row before reading
            // the elements it still needs would spoil its own input.
            t.PremulMatrix(r.m, r.m);
            ExpectProduct(a, a, r, 1e-5);
            r = a;
            t.MulMatrix(r.m, r.m);
            ExpectProduct(a, a, r, 1e-5);

            // Determinant and inverse: A x inverse(A) is the identity.
            const double det =
                static_cast<double>(a.at(0, 0)) * (static_cast<double>(a.at(1, 1)) * a.at(2, 2) -
                                                   static_cast<double>(a.at(1, 2)) * a.at(2, 1)) -
                static_cast<double>(a.at(0, 1)) * (static_cast<double>(a.at(1, 0)) * a.at(2, 2) -
                                                   static_cast<double>(a.at(1, 2)) * a.at(2, 0)) +
                static_cast<double>(a.at(0, 2)) * (static_cast<double>(a.at(1, 0)) * a.at(2, 1) -
                                                   static_cast<double>(a.at(1, 1)) * a.at(2, 0));
            float out = 0;
            t.MatrixDeterminant(&out, a.m);
            EXPECT_NEAR(det, out, 1e-4);
            // The entries of an inverse grow as 1 / det, and its rounding errors with them, so
            // nearly singular matrices would miss the tolerances below. The skip drops just the
            // inverse checks, which therefore have to stay last in the round.
            if (std::fabs(det) < 0.1)
                continue;
            // Starting from b puts the markers 200 to 202 into the output, which shows whether the
            // fourth floats are written (SSE, as 0) or left alone (x87).
            Matrix inverse = b;
            t.InverseMatrix(inverse.m, a.m);
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(form.sse ? 0.0f : b.at(i, 3), inverse.at(i, 3));
            const Matrix identity = Identity();
            Matrix product = a;
            t.MulMatrix(product.m, inverse.m);
            // Identity times identity is the identity, so the product helper also serves to
            // compare with it.
            ExpectProduct(identity, identity, product, 2e-4);
            Matrix inPlace = a;
            t.InverseMatrix(inPlace.m, inPlace.m);
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    EXPECT_NEAR(inverse.at(i, j), inPlace.at(i, j), 1e-6);
        }

        // A singular matrix has no inverse: the zero matrix.
        Matrix singular = {{1, 2, 3, 9, 2, 4, 6, 9, 0, 1, 5, 9}};
        Matrix inverse;
        // The fill value 5 tells the zeros that are written apart from floats that are left alone.
        for (float &v : inverse.m)
            v = 5.0f;
        t.InverseMatrix(inverse.m, singular.m);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j)
                EXPECT_EQ(0.0f, inverse.at(i, j));
            EXPECT_EQ(form.sse ? 0.0f : 5.0f, inverse.at(i, 3));
        }
    }
}

TEST_F(VectorMathTest, Rotations)
{
    struct Case
    {
        const char *name;
        // A pointer to a table member, so one loop can run the three turns and pick the routine
        // from the table now in force. The two numbers passed are the sine and the cosine.
        void (*NGL_VECTOR_MATH::*slot)(float *, float, float);
        float rows[9];
    };
    // The turns of the identity by the angle with sine 1: the Z turn goes
    // the other way round from the X and Y turns.
    const Case cases[] = {
        {"X", &NGL_VECTOR_MATH::RotateOnX, {1, 0, 0, 0, 0, 1, 0, -1, 0}},
        {"Y", &NGL_VECTOR_MATH::RotateOnY, {0, 0, 1, 0, 1, 0, -1, 0, 0}},
        {"Z", &NGL_VECTOR_MATH::RotateOnZ, {0, -1, 0, 1, 0, 0, 0, 0, 1}},
    };
    std::mt19937 generator(3);
    for (const Form &form : kForms) {
        SCOPED_TRACE(form.name);
        UseForm(form);
        const NGL_VECTOR_MATH &t = g_nglVectorMath;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            Matrix m = Identity();
            m.at(0, 3) = kNaN; // fourth floats keep their bits
            m.at(1, 3) = 7.0f;
            (t.*c.slot)(m.m, 1.0f, 0.0f);
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    EXPECT_EQ(c.rows[3 * i + j], m.at(i, j)) << i << "," << j;
            EXPECT_TRUE(std::isnan(m.at(0, 3)));
            EXPECT_EQ(7.0f, m.at(1, 3));
        }

        // (0, 5, 0) needs only the X turn, by sine -1 and cosine 0.
        const float up[3] = {0, 5, 0};
        Matrix m = Identity(), expected = Identity();
        t.RotateVectorToZ(m.m, up);
        t.RotateOnX(expected.m, -1.0f, 0.0f);
        // This comparison is by bits, so the matrix must match the single X turn down to the signs
        // of its zeros. The turn has rows (1, 0, 0), (0, 0, -1) and (0, 1, 0) and takes (0, 5, 0)
        // to (0, 0, 5).
        EXPECT_EQ(0, std::memcmp(expected.m, m.m, sizeof m.m));
        float v[3] = {0, 5, 0};
        t.TransformVector(m.m, v);
        EXPECT_NEAR(0.0f, v[0], 1e-6);
        EXPECT_NEAR(0.0f, v[1], 1e-6);
        EXPECT_NEAR(5.0f, v[2], 1e-6);

        std::uniform_real_distribution<float> value(-3.0f, 3.0f);
        for (int round = 0; round < 20; ++round) {
            const float d[3] = {value(generator), value(generator), value(generator)};
            const double length = std::sqrt(static_cast<double>(d[0]) * d[0] +
                                            static_cast<double>(d[1]) * d[1] +
                                            static_cast<double>(d[2]) * d[2]);
            // A rotation keeps lengths, so the vector turned onto the Z axis must come out as (0,
            // 0, length).
            Matrix toZ = Identity();
            t.RotateVectorToZ(toZ.m, d);
            float w[3] = {d[0], d[1], d[2]};
            t.TransformVector(toZ.m, w);
            EXPECT_NEAR(0.0, w[0], 1e-5);
            EXPECT_NEAR(0.0, w[1], 1e-5);
            EXPECT_NEAR(length, w[2], 1e-5);

            // The opposite way: the unit Z vector must land on the direction of d, which is d
            // divided by its length.
            Matrix fromZ = Identity();
            t.RotateZToVector(fromZ.m, d);
            float z[3] = {0, 0, 1};
            t.TransformVector(fromZ.m, z);
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(d[k] / length, z[k], 1e-5);
        }

        // A vector too short to turn leaves the matrix as it is.
        const float tiny[3] = {1e-39f, 0, 1e-39f};
        Matrix unchanged = Identity();
        t.RotateVectorToZ(unchanged.m, tiny);
        t.RotateZToVector(unchanged.m, tiny);
        const Matrix identity = Identity();
        EXPECT_EQ(0, std::memcmp(identity.m, unchanged.m, sizeof identity.m));
    }
}

TEST_F(VectorMathTest, TransformVectors)
{
    std::mt19937 generator(4);
    std::uniform_real_distribution<float> value(-10.0f, 10.0f);
    Matrix m = RandomMatrix(generator);
    const float offset[3] = {1.0f, -2.0f, 3.0f};
    // One more than 32, so the array holds a block of 32 elements and a single one left over.
    const int kCount = 33;
    std::vector<float> source(4 * kCount);
    // The fourth floats of the source are random too, which shows that they do not reach the
    // result.
    for (float &v : source)
        v = value(generator);

    // Indexed by the sse flag, 0 for x87 and 1 for SSE, so that the sets can be compared once both
    // have run.
    std::vector<float> results[2];
    for (const Form &form : kForms) {
        SCOPED_TRACE(form.name);
        UseForm(form);
        const NGL_VECTOR_MATH &t = g_nglVectorMath;

        // Null offset, count 0: nothing written.
        alignas(16) float untouched[8] = {5, 5, 5, 5, 5, 5, 5, 5};
        t.TransformVectors(m.m, untouched, source.data(), nullptr, 0);
        for (float v : untouched)
            EXPECT_EQ(5.0f, v);

        // 33 elements into an aligned array (the streaming path) give the
        // values of 32 and then 1 (ordinary stores).
        alignas(16) float all[4 * kCount], split[4 * kCount];
        t.TransformVectors(m.m, all, source.data(), offset, kCount);
        t.TransformVectors(m.m, split, source.data(), offset, 32);
        // Element 32 begins at float 4 * 32 = 128.
        t.TransformVectors(m.m, split + 128, source.data() + 128, offset, 1);
        // Equality by bits: the way the results are stored must not change a value, or output
        // would depend on how a caller splits the work.
        EXPECT_EQ(0, std::memcmp(all, split, sizeof all));
        for (int i = 0; i < kCount; ++i) {
            const float *s = &source[4 * i];
            for (int r = 0; r < 3; ++r) {
                const double expected = static_cast<double>(m.at(r, 0)) * s[0] +
                                        static_cast<double>(m.at(r, 1)) * s[1] +
                                        static_cast<double>(m.at(r, 2)) * s[2] + offset[r];
                EXPECT_NEAR(expected, all[4 * i + r], 1e-4) << i << "," << r;
            }
            // The bits are checked because an ordinary comparison with 0 would let -0 pass.
            EXPECT_EQ(0u, Bits(all[4 * i + 3]));
        }

        // In place, unaligned, without an offset: the same as TransformVector.
        std::vector<float> inPlace(4 * kCount + 1);
        std::copy(source.begin(), source.end(), inPlace.begin() + 1);
        t.TransformVectors(m.m, inPlace.data() + 1, inPlace.data() + 1, nullptr, kCount);
        for (int i = 0; i < kCount; ++i) {
            float v[3] = {source[4 * i], source[4 * i + 1], source[4 * i + 2]};
            t.TransformVector(m.m, v);
            for (int r = 0; r < 3; ++r)
                EXPECT_NEAR(v[r], inPlace[1 + 4 * i + r], 1e-5);
            EXPECT_EQ(0.0f, inPlace[1 + 4 * i + 3]);
        }
        results[form.sse].assign(all, all + 4 * kCount);
    }
    // The sets may round differently on the way, so they are held to a tolerance and not to equal
    // bits.
    for (int i = 0; i < 4 * kCount; ++i)
        EXPECT_NEAR(results[0][i], results[1][i], 1e-4) << i;
}

TEST_F(VectorMathTest, VectorsMinimumAndMaximum)
{
    for (const Form &form : kForms) {
        SCOPED_TRACE(form.name);
        UseForm(form);
        const NGL_VECTOR_MATH &t = g_nglVectorMath;

        // With one element the result is that element, including the sign of -0. The fourth float
        // comes out as 0 and not as the 7 given.
        const float single[4] = {-0.0f, 1.0f, 2.0f, 7.0f};
        float out[4] = {9, 9, 9, 9};
        t.VectorsMinimum(out, single, 1);
        EXPECT_EQ(0x80000000u, Bits(out[0]));
        EXPECT_EQ(1.0f, out[1]);
        EXPECT_EQ(2.0f, out[2]);
        EXPECT_EQ(0u, Bits(out[3]));

        float untouched[4] = {9, 9, 9, 9};
        // Count 0 must leave the output as it was, so a caller cannot take it for a valid bound.
        t.VectorsMinimum(untouched, single, 0);
        t.VectorsMaximum(untouched, single, 0);
        for (float v : untouched)
            EXPECT_EQ(9.0f, v);

        // The third column is 0, -0, 2, 0, so its minimum is a zero whose sign depends on the set.
        // The SSE set ends on the +0 of the last element, while the x87 set keeps the -0 of the
        // second.
        const float elements[16] = {3, -1, 0.0f, 1,  -2, 5, -0.0f, 1,
                                    7, -4, 2,    1,  1,  2, 0.0f,  1};
        t.VectorsMinimum(out, elements, 4);
        EXPECT_EQ(-2.0f, out[0]);
        EXPECT_EQ(-4.0f, out[1]);
        EXPECT_EQ(0.0f, out[2]);
        EXPECT_EQ(0u, Bits(out[3]));
        // x87: -0 orders below +0; SSE: equal values give the later element.
        EXPECT_EQ(form.sse ? 0u : 0x80000000u, Bits(out[2]));
        t.VectorsMaximum(out, elements, 4);
        EXPECT_EQ(7.0f, out[0]);
        EXPECT_EQ(5.0f, out[1]);
        EXPECT_EQ(2.0f, out[2]);
        EXPECT_EQ(0u, Bits(out[3]));
    }
}
