// Cosine tables and the fast DCT in both forms: table contents, refused
// arguments, the 4-point samples, agreement with the defining sums, the
// round trip at every degree and stride, and what each transform leaves of
// its arrays.
#include "codec/kernels/qdi_transform.h"
#include "base/nsl_processor.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

const double kPi = 3.14159265358979323846;

struct Form
{
    const char *name;
    uint32_t flags; // forced processor flag word
};
// Only the second word contains 0x08, the bit that makes the dispatchers choose SSE. The
// round-trip cases refer to these entries by index, so their order has to stay.
const Form kForms[] = {{"x87", 0x02}, {"SSE", 0x1A}};

class DctTest : public testing::Test
{
protected:
    // The tables are global, so this runs again before every test; the first test checks that a
    // repeated build leaves the largest table bit-identical.
    void SetUp() override { BuildDctTables(); }
    // Puts the forced flag word back to 0 so that it does not affect later tests.
    void TearDown() override { nglSetProcessorType(0); }
};

// Equal seeds give equal samples, so each caller picks a seed per degree and gets the same input
// on every run.
std::vector<float> RandomSamples(int n, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float &v : x)
        v = value(generator);
    return x;
}

// The defining sums in double precision: forward with X[0] halved, inverse
// with X[0] at weight 1.
std::vector<double> CosineTable(int n)
{
    // 4n steps of pi/(2n) make one full turn, so any multiple of the step can be looked up by its
    // remainder modulo 4n. For n = 4 that is 16 entries, pi/8 apart.
    std::vector<double> c(4 * n);
    for (int i = 0; i < 4 * n; ++i)
        c[i] = std::cos(i * kPi / (2 * n));
    return c;
}

// Sums directly over all pairs, with no shared structure with the fast transform that could hide a
// common error. The angle index is reduced to one turn: for n = 4 and i = k = 3 it is 21 mod 16 =
// 5, or 5pi/8. At n = 4096 the product stays near 33.5 million, well inside an int.
std::vector<double> ReferenceForward(const std::vector<float> &x)
{
    const int n = static_cast<int>(x.size());
    const std::vector<double> c = CosineTable(n);
    std::vector<double> X(n);
    for (int k = 0; k < n; ++k) {
        double sum = 0;
        for (int i = 0; i < n; ++i)
            sum += x[i] * c[((2 * i + 1) * k) % (4 * n)];
        X[k] = k == 0 ? sum / 2 : sum;
    }
    return X;
}

// Uses the same angles with the roles of i and k swapped. Because the forward sum halves X[0] and
// this one takes it whole, applying both gives n/2 times the input: four ones become X[0] = 2 and
// come back as four twos.
std::vector<double> ReferenceInverse(const std::vector<float> &X)
{
    const int n = static_cast<int>(X.size());
    const std::vector<double> c = CosineTable(n);
    std::vector<double> y(n);
    for (int i = 0; i < n; ++i) {
        double sum = X[0];
        for (int k = 1; k < n; ++k)
            sum += X[k] * c[((2 * i + 1) * k) % (4 * n)];
        y[i] = sum;
    }
    return y;
}

} // namespace

TEST_F(DctTest, CosineTablesHoldTheirValuesOnAlignedStorage)
{
    // Slot 0 holds no table; the tables start at degree 1.
    EXPECT_EQ(nullptr, g_qdiDctCosineTable[0]);
    for (int m = 1; m <= 11; ++m) {
        const float *table = g_qdiDctCosineTable[m];
        const int n = 1 << m;
        ASSERT_NE(nullptr, table);
        // Aligned SSE loads need addresses that are multiples of 16.
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(table) & 15) << "degree " << m;
        // Degree 11 is the last table, so it has no successor to compare with. The check allows
        // padding between tables but no overlap.
        if (m < 11) { // the next table starts after this one's last entry
            EXPECT_GE(g_qdiDctCosineTable[m + 1], table + n);
        }
        // Entry k of a table with n entries is cos((2k + 1) pi / (4n)). ASSERT stops at the first
        // wrong entry instead of reporting up to 2048 of them.
        for (int k = 0; k < n; ++k)
            ASSERT_NEAR(std::cos((2 * k + 1) * kPi / (4.0 * n)), table[k], 1e-7)
                << "degree " << m << " entry " << k;
    }
    // Spot check of the formula with n = 4 and k = 0, against a literal that does not come from
    // std::cos.
    EXPECT_FLOAT_EQ(0.98078528f, g_qdiDctCosineTable[2][0]); // cos(pi/16)

    // The copy has to be taken before the second build, which may write to the same storage.
    // Degree 11 has 2048 entries.
    std::vector<float> before(g_qdiDctCosineTable[11], g_qdiDctCosineTable[11] + 2048);
    BuildDctTables();
    EXPECT_EQ(0, std::memcmp(before.data(), g_qdiDctCosineTable[11], 2048 * sizeof(float)));
}

TEST_F(DctTest, RefusedArgumentsWriteNothing)
{
    // The forward source is not const because transforms of degree 4 and up use it as working
    // space; the inverse only reads its source.
    typedef int32_t (*Forward)(float *, int32_t, float *, float *, int32_t);
    typedef int32_t (*Inverse)(float *, const float *, int32_t, float *, int32_t);
    struct Variant
    {
        const char *name;
        Forward forward;
        Inverse inverse;
        int32_t unit; // stride of one float in the variant's units
    };
    // The dispatchers count strides in floats and the direct forms in bytes, so one float is 1 for
    // the first row and 4 for the others.
    const Variant variants[] = {{"dispatch", &FastForwardDct, &FastInverseDct, 1},
                                {"SSE", &FastForwardDctSse, &FastInverseDctSse, 4},
                                {"x87", &FastForwardDctX87, &FastInverseDctX87, 4}};
    // The flag word matters for the dispatch row, which this loop sends through both forms.
    for (const Form &form : kForms) {
        nglSetProcessorType(form.flags);
        for (const Variant &v : variants) {
            SCOPED_TRACE(testing::Message() << form.name << " " << v.name);
            // Accepted degrees run from 2 to 12, so 1 and 13 are the nearest refused values on
            // either side. The buffers hold 8192 = 2^13 floats, enough for a whole degree 13
            // transform at unit stride.
            for (int32_t degree : {-1, 0, 1, 13, 31}) {
                std::vector<float> destination(8192, 7.0f), source(8192, 1.0f), work(8192, 0.0f);
                EXPECT_EQ(0, v.forward(destination.data(), v.unit, source.data(), work.data(), degree));
                EXPECT_EQ(0, v.inverse(destination.data(), source.data(), v.unit, work.data(), degree));
                EXPECT_EQ(std::vector<float>(8192, 7.0f), destination) << "degree " << degree;
                EXPECT_EQ(std::vector<float>(8192, 1.0f), source) << "degree " << degree;
            }
            // Degree 3 and the stride are valid here and one pointer at a time is null, so the
            // null pointer is the only reason left to refuse.
            float destination[8] = {}, source[8] = {}, work[8] = {};
            EXPECT_EQ(0, v.forward(nullptr, v.unit, source, work, 3));
            EXPECT_EQ(0, v.forward(destination, v.unit, nullptr, work, 3));
            EXPECT_EQ(0, v.forward(destination, v.unit, source, nullptr, 3));
            EXPECT_EQ(0, v.inverse(nullptr, source, v.unit, work, 3));
            EXPECT_EQ(0, v.inverse(destination, nullptr, v.unit, work, 3));
            EXPECT_EQ(0, v.inverse(destination, source, v.unit, nullptr, 3));
        }
        // A byte stride that is not a whole number of floats.
        float destination[32] = {}, source[8] = {1, 2, 3, 4, 5, 6, 7, 8}, work[8];
        // Six bytes are one and a half floats; below, two bytes are half a float. Degrees and
        // pointers are valid, so the refusal must come from the stride.
        EXPECT_EQ(0, FastForwardDctSse(destination, 6, source, work, 3));
        EXPECT_EQ(0, FastForwardDctX87(destination, 6, source, work, 3));
        EXPECT_EQ(0, FastInverseDctSse(destination, source, 2, work, 2));
        EXPECT_EQ(0, FastInverseDctX87(destination, source, 2, work, 2));
        // This stride is in floats: 0x40000000 times 4 bytes is 2^32, which wraps to 0 in 32-bit
        // arithmetic.
        EXPECT_EQ(0, FastForwardDct(destination, 0x40000000, source, work, 3));
        // The source is nonzero, so a transform that had run would have left nonzero values in
        // this cleared array.
        for (float v : destination)
            EXPECT_EQ(0.0f, v);
    }
}

TEST_F(DctTest, FourPointSamples)
{
    for (const Form &form : kForms) {
        SCOPED_TRACE(form.name);
        nglSetProcessorType(form.flags);
        // The samples sum to 4 and the halved X[0] is therefore 2, while the cosines of every
        // other coefficient cancel over the four points.
        float x[4] = {1, 1, 1, 1}, X[4], y[4], work[4];
        ASSERT_EQ(1, FastForwardDct(X, 1, x, work, 2));
        EXPECT_NEAR(2.0f, X[0], 1e-6f);
        for (int k = 1; k < 4; ++k)
            EXPECT_NEAR(0.0f, X[k], 1e-6f) << k;
        // With X[0] alone set and taken at full weight, every output equals 2, which is n/2 times
        // the original ones.
        const float coefficients[4] = {2, 0, 0, 0};
        ASSERT_EQ(1, FastInverseDct(y, coefficients, 1, work, 2));
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(2.0f, y[i], 1e-6f) << i;
    }
}

TEST_F(DctTest, BothFormsAgreeWithTheDefiningSums)
{
    // Covers every accepted degree. The slow reference sums are computed once per degree and
    // shared by both forms.
    for (int degree = 2; degree <= 12; ++degree) {
        const int n = 1 << degree;
        const std::vector<float> x = RandomSamples(n, 100 + degree);
        const std::vector<double> expectedForward = ReferenceForward(x);
        // The inverse gets the random samples as its coefficients rather than the forward output,
        // so errors of one direction cannot hide or add to those of the other.
        const std::vector<double> expectedInverse = ReferenceInverse(x);
        // The odd-coefficient recurrence lets rounding errors grow about in
        // proportion to the size.
        const double tolerance = 4e-7 + 3e-7 * n;
        for (const Form &form : kForms) {
            SCOPED_TRACE(testing::Message() << form.name << " degree " << degree);
            nglSetProcessorType(form.flags);
            // The forward transform may overwrite its source, so each form gets a fresh copy and x
            // stays intact for the inverse and for the next form.
            std::vector<float> source = x, X(n), y(n), work(n);
            ASSERT_EQ(1, FastForwardDct(X.data(), 1, source.data(), work.data(), degree));
            ASSERT_EQ(1, FastInverseDct(y.data(), x.data(), 1, work.data(), degree));
            // Tracking the largest error yields one failure per direction instead of up to 4096.
            double worstForward = 0, worstInverse = 0;
            for (int k = 0; k < n; ++k) {
                worstForward = std::max(worstForward, std::fabs(X[k] - expectedForward[k]));
                worstInverse = std::max(worstInverse, std::fabs(y[k] - expectedInverse[k]));
            }
            EXPECT_LT(worstForward, tolerance);
            EXPECT_LT(worstInverse, tolerance);
        }
    }
}

// inverse(forward(x)) = (n/2) x at every degree, for contiguous and strided
// coefficients, in each form and across forms; the gaps between strided
// coefficients are never written.
TEST_F(DctTest, InverseOfForwardScalesByHalfTheSize)
{
    struct Case
    {
        const Form *forward;
        const Form *inverse;
    };
    // The mixed pairs show that coefficients written by one form can be read by the other, with
    // the same order and scaling.
    const Case cases[] = {{&kForms[0], &kForms[0]},
                          {&kForms[1], &kForms[1]},
                          {&kForms[0], &kForms[1]},
                          {&kForms[1], &kForms[0]}};
    for (int degree = 2; degree <= 12; ++degree) {
        const int n = 1 << degree;
        const std::vector<float> x = RandomSamples(n, degree);
        // Applies to the error after division by n/2, hence a bound much tighter than for the raw
        // sums: about 1.2e-4 at n = 4096.
        const double tolerance = 3e-7 + 3e-8 * n;
        // Strides are in floats here, as both calls go through the dispatchers. Stride 1 leaves no
        // gaps, and 3 is not a power of two.
        for (int stride : {1, 8, 3}) {
            for (const Case &c : cases) {
                SCOPED_TRACE(testing::Message() << c.forward->name << " then " << c.inverse->name
                                                << ", degree " << degree << ", stride " << stride);
                // 99.0f marks the gaps. The source is copied again for each case because the
                // forward transform may consume it.
                std::vector<float> source = x, coefficients(n * stride, 99.0f), y(n), work(n);
                // The flag word is switched between the two calls, which is what lets one form do
                // the forward step and the other the inverse.
                nglSetProcessorType(c.forward->flags);
                ASSERT_EQ(1, FastForwardDct(coefficients.data(), stride, source.data(), work.data(),
                                            degree));
                for (int i = 0; i < n * stride; ++i) {
                    if (i % stride != 0) {
                        ASSERT_EQ(99.0f, coefficients[i]) << "gap " << i;
                    }
                }
                nglSetProcessorType(c.inverse->flags);
                ASSERT_EQ(1, FastInverseDct(y.data(), coefficients.data(), stride, work.data(), degree));
                double worst = 0;
                // Dividing by n/2 undoes the scaling of the round trip: at n = 4 the outputs are
                // halved before they are compared with x.
                for (int i = 0; i < n; ++i)
                    worst = std::max(worst, std::fabs(y[i] / (n / 2.0) - x[i]));
                EXPECT_LT(worst, tolerance);
            }
        }
    }
}

TEST_F(DctTest, WhatEachTransformLeavesOfItsArrays)
{
    for (const Form &form : kForms) {
        nglSetProcessorType(form.flags);
        // Degrees 2 and 3 lie on one side of the point where the forward transform starts to use
        // its source, and 4 to 6 on the other.
        for (int degree = 2; degree <= 6; ++degree) {
            SCOPED_TRACE(testing::Message() << form.name << " degree " << degree);
            const int n = 1 << degree;
            const std::vector<float> x = RandomSamples(n, 7 * degree);
            std::vector<float> source = x, X(n), work(n);
            ASSERT_EQ(1, FastForwardDct(X.data(), 1, source.data(), work.data(), degree));
            if (degree <= 3)
                EXPECT_EQ(x, source) << "a forward transform of degree 2 or 3 keeps its source";
            else
                EXPECT_NE(x, source) << "a forward transform of degree 4 or more uses its source";

            // Taken before the inverse runs, so the exact comparison afterwards detects any change
            // to its source.
            const std::vector<float> coefficients = X;
            std::vector<float> y(n);
            ASSERT_EQ(1, FastInverseDct(y.data(), X.data(), 1, work.data(), degree));
            EXPECT_EQ(coefficients, X) << "an inverse transform keeps its source";
        }
    }
}

// The dispatchers run the SSE form exactly when the flag word has 0x08.
TEST_F(DctTest, FlagWordSelectsTheForm)
{
    // 512 points give the forms enough arithmetic for their rounding to differ somewhere, which
    // the assertions below rely on.
    const int degree = 9, n = 1 << degree;
    const std::vector<float> x = RandomSamples(n, 5);
    // Runs either a direct form or the dispatcher. The caller passes the length of one float in
    // that kernel's stride units, 4 for bytes or 1 for floats. The source is copied on each call
    // because a degree 9 forward transform overwrites it.
    auto forward = [&](int32_t (*kernel)(float *, int32_t, float *, float *, int32_t),
                       int32_t strideUnit) {
        std::vector<float> source = x, X(n), work(n);
        EXPECT_EQ(1, kernel(X.data(), strideUnit, source.data(), work.data(), degree));
        return X;
    };
    auto inverse = [&](int32_t (*kernel)(float *, const float *, int32_t, float *, int32_t),
                       int32_t strideUnit) {
        std::vector<float> y(n), work(n);
        EXPECT_EQ(1, kernel(y.data(), x.data(), strideUnit, work.data(), degree));
        return y;
    };
    // The direct forms are called by name, so these four results serve as references for the
    // dispatcher, whichever flag word is set.
    const std::vector<float> forwardSse = forward(&FastForwardDctSse, 4);
    const std::vector<float> forwardX87 = forward(&FastForwardDctX87, 4);
    const std::vector<float> inverseSse = inverse(&FastInverseDctSse, 4);
    const std::vector<float> inverseX87 = inverse(&FastInverseDctX87, 4);
    // The forms round differently, so the selected one shows in the bits.
    ASSERT_NE(forwardSse, forwardX87);
    // If the references were equal, the comparisons below would pass whichever form ran, so the
    // test stops here in that case.
    ASSERT_NE(inverseSse, inverseX87);

    // All three words contain 0x08, first alone and then with other bits, so the extra bits must
    // not change the choice.
    for (uint32_t flags : {0x08u, 0x1Au, 0x3Au}) {
        nglSetProcessorType(flags);
        EXPECT_EQ(forwardSse, forward(&FastForwardDct, 1)) << flags;
        EXPECT_EQ(inverseSse, inverse(&FastInverseDct, 1)) << flags;
    }
    // None of these contains 0x08. 0x10 shows that a higher bit alone does not select SSE.
    for (uint32_t flags : {0x02u, 0x10u, 0x01u}) {
        nglSetProcessorType(flags);
        EXPECT_EQ(forwardX87, forward(&FastForwardDct, 1)) << flags;
        EXPECT_EQ(inverseX87, inverse(&FastInverseDct, 1)) << flags;
    }
}
