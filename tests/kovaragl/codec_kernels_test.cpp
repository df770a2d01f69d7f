// The codecs' transform and sample kernels: tables, rotation passes,
// butterflies, saturating conversions, the Kaiser window and the colour
// transform, with the blocked forms against the element-by-element rules.
#include "common/kovaragl/kgl_codec_kernels.h"

#include "tests/support/kernels/processor_forms.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// A fixed seed makes a failure repeatable within one build. The exact numbers may differ between
// standard libraries, so the tests compare two computations on the same input and not stored
// results.
std::vector<float> RandomFloats(int n, uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
    std::vector<float> values(n);
    for (float &v : values)
        v = value(random);
    return values;
}

class CodecKernels : public testing::Test
{
protected:
    // The kernels read shared tables, so these are built once before the first test of the suite.
    static void SetUpTestSuite() { qordaInitializeTransformTables(); }
};

TEST_F(CodecKernels, TablesHoldTheirRules)
{
    EXPECT_FLOAT_EQ(qordaCosQuarterPi(), 0.70710678f);
    EXPECT_FLOAT_EQ(qordaTwoCosQuarterPi(), 1.41421356f);
    // The table for n holds cos((2i + 1) * pi / (4n)) for i below n. Tables exist for the powers
    // of two from 2 to 2048; other sizes give null, as checked after the loop.
    for (int n = 2; n <= 2048; n *= 2) {
        const float *table = qordaGetCosineTable(n);
        ASSERT_NE(table, nullptr) << n;
        for (int i : {0, n / 2, n - 1})
            EXPECT_EQ(table[i], static_cast<float>(std::cos((2 * i + 1) * M_PI / (4.0 * n))));
    }
    EXPECT_EQ(qordaGetCosineTable(1), nullptr);
    EXPECT_EQ(qordaGetCosineTable(3), nullptr);
    EXPECT_EQ(qordaGetCosineTable(4096), nullptr);

    EXPECT_EQ(qordaGetRotationTable(13), nullptr);
    EXPECT_EQ(qordaGetRotationTable(-1), nullptr);
    // Degree 0 is valid and yields a block of zeros, unlike -1 and 13, which yield null.
    const float *empty = qordaGetRotationTable(0);
    ASSERT_NE(empty, nullptr);
    for (int i = 0; i < 2 * kQordaRotationBlockPairs; ++i)
        EXPECT_EQ(empty[i], 0.0f);

    // Degree 1 (transform size 2) holds the group of f = 2 alone; its first
    // pair is theta_0 = atan2(1, cos(2 pi / 4)) = pi / 2.
    const float *one = qordaGetRotationTable(1);
    ASSERT_NE(one, nullptr);
    // Each pair is stored sine first, cosine second.
    EXPECT_EQ(one[0], static_cast<float>(std::sin(std::atan2(1.0, std::cos(M_PI / 2)))));
    // cos(pi / 2 - tiny) is a rounding residue, not an exact value: the
    // processor's cosine and the compiler's folded one differ in its fifth digit.
    EXPECT_NEAR(one[1], static_cast<float>(std::cos(std::atan2(1.0, std::cos(M_PI / 2)))), 1e-20);
    // A group has seven pairs, which is 14 floats, so index 14 is where a second group would
    // begin.
    EXPECT_EQ(one[14], 0.0f);  // no second group

    // Group counts by degree, and the shared blocks equal a fresh build.
    const struct { int degree, pairs, length; } cases[] = {
        {1, 7, 8}, {4, 7, 8}, {5, 14, 8}, {7, 14, 16}, {8, 21, 16}, {10, 21, 24}, {11, 28, 24}, {12, 28, 24},
    };
    for (const auto &c : cases) {
        // The array is cleared because memcmp below covers the whole block, including the part
        // past the last pair.
        float pairs[2 * kQordaRotationBlockPairs] = {};
        EXPECT_EQ(qordaBuildRotationTable(pairs, c.degree), c.pairs) << c.degree;
        EXPECT_EQ(std::memcmp(pairs, qordaGetRotationTable(c.degree), sizeof pairs), 0) << c.degree;
        // Pairs come in sevens and gain a group from degree 4 to 5, 7 to 8 and 10 to 11. The
        // length moves at other degrees, being 8 at degree 5 and 16 at 7, so neither can be
        // derived from the other.
        EXPECT_EQ(qordaGetRotationTableLength(c.degree), c.length) << c.degree;
    }
    for (int k = 1; k <= 12; ++k) {
        const float *block = qordaGetRotationTable(k);
        // The temporary vector is only scratch space for getting the pair count. Degree 12 writes
        // 28 pairs, or 56 floats, which fit in its 80.
        for (int i = 0; i < qordaBuildRotationTable(std::vector<float>(80).data(), k); ++i)
            EXPECT_NEAR(block[2 * i] * block[2 * i] + block[2 * i + 1] * block[2 * i + 1], 1.0f, 1e-6f);
    }
}

TEST_F(CodecKernels, InverseRotationPassUndoesTheForwardPass)
{
    for (int degree : {4, 5, 7, 8, 10, 12}) {
        const int n = 1 << degree;
        const std::vector<float> original = RandomFloats(n, 77 + degree);
        std::vector<float> values = original;
        qordaRotationPass(values.data(), qordaGetRotationTable(degree), degree);
        // Without this check, two passes that did nothing would satisfy the round trip below.
        EXPECT_NE(values, original) << degree;
        // Even positions are never touched; rotations keep the energy.
        double before = 0, after = 0;
        for (int i = 0; i < n; ++i) {
            if (i % 2 == 0) {
                EXPECT_EQ(values[i], original[i]);
            }
            before += double(original[i]) * original[i];
            after += double(values[i]) * values[i];
        }
        EXPECT_NEAR(after / before, 1.0, 1e-5) << degree;
        qordaInverseRotationPass(values.data(), qordaGetRotationTable(degree), degree);
        for (int i = 0; i < n; ++i)
            ASSERT_NEAR(values[i], original[i], 2e-2f) << degree << " at " << i;
    }
    // Degrees below 4 change nothing.
    std::vector<float> small = RandomFloats(8, 5), copy = small;
    // Degree 3 means 8 values, too few for a full chain over eight odd positions.
    qordaRotationPass(small.data(), qordaGetRotationTable(3), 3);
    qordaInverseRotationPass(small.data(), qordaGetRotationTable(3), 3);
    EXPECT_EQ(small, copy);
}

TEST_F(CodecKernels, RotationPassFollowsTheChainRule)
{
    // Degree 4: one chain over the odd positions 1, 3, ..., 15.
    std::vector<float> x = RandomFloats(16, 9), expected = x;
    const float *t = qordaGetRotationTable(4);
    // The variable a carries a value along the chain. Each step stores one rotated output at the
    // lower position and passes the other on, so the output must be written before a is updated.
    float a = expected[1];
    for (int i = 0; i < 7; ++i) {
        const float b = expected[3 + 2 * i];
        expected[1 + 2 * i] = a * t[2 * i + 1] - b * t[2 * i];
        a = a * t[2 * i] + b * t[2 * i + 1];
    }
    // Seven rotations cover eight positions, and the last carried value belongs at the end of the
    // chain.
    expected[15] = a;
    qordaRotationPass(x.data(), t, 4);
    // Floats are compared exactly, so the kernel has to round as this loop does; regrouping its
    // sums can break the test.
    EXPECT_EQ(x, expected);

    // Degree 7: eight chains, then the closing chain over 15, 127, ... with
    // the second group's pairs (m = 8, base 15, stride 16).
    std::vector<float> y = RandomFloats(128, 10), closing = y;
    const float *t7 = qordaGetRotationTable(7);
    for (int g = 0; g < 8; ++g) {
        // Chain g covers the odd positions from 1 + 16g to 15 + 16g, so g = 1 runs from 17 to 31.
        // All eight use the first group's pairs.
        float c = closing[1 + 16 * g];
        for (int i = 0; i < 7; ++i) {
            const float b = closing[1 + 16 * g + 2 * (i + 1)];
            closing[1 + 16 * g + 2 * i] = c * t7[2 * i + 1] - b * t7[2 * i];
            c = c * t7[2 * i] + b * t7[2 * i + 1];
        }
        closing[1 + 16 * g + 14] = c;
    }
    for (int u = 0; u < 7; ++u) {
        // Offset 14 skips the first group's seven pairs.
        const float s = t7[14 + 2 * u], c = t7[15 + 2 * u];
        const int ia = 15 + 16 * u, ib = ia + 16;
        // Both values are read before either is written. Position ib becomes ia of the next step,
        // so this chain carries its result onwards too: 15 with 31 first, 111 with 127 last.
        const float va = closing[ia], vb = closing[ib];
        closing[ia] = va * c - vb * s;
        closing[ib] = vb * c + va * s;
    }
    qordaRotationPass(y.data(), t7, 7);
    EXPECT_EQ(y, closing);
}

TEST_F(CodecKernels, Butterflies)
{
    float v[4] = {5, 3, -2, 7};
    // Neighbours are paired, not halves: 5 + 3 = 8 and 5 - 3 = 2, then -2 + 7 = 5 and -2 - 7 = -9.
    qordaSumDifference(v, 2);
    EXPECT_EQ(std::vector<float>(v, v + 4), (std::vector<float>{8, 2, 5, -9}));
    float h[4] = {5, 3, -2, 7};
    qordaHalfSumDifference(h, 2);
    EXPECT_EQ(std::vector<float>(h, h + 4), (std::vector<float>{4, 1, 2.5f, -4.5f}));

    // The 100s mark positions that must not be read: the first array is used at even indices, the
    // second at odd ones. The first pair is 1 + 10 = 11 and 1 - 10 = -9.
    const float even[4] = {1, 100, 2, 100}, odd[4] = {100, 10, 100, 20};
    float out[4];
    qordaMergeSumDifference(out, even, odd, 2);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{11, -9, 22, -18}));
    // Only the argument order changes; the difference is still even minus odd, so (1 - 10) / 2 =
    // -4.5.
    qordaMergeHalfSumDifference(out, odd, even, 2);  // odd source first
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{5.5f, -4.5f, 11, -9}));

    float a[6] = {1, 0, 2, 0, 3, 0}, b[6] = {0, 0, 1, 0, 0, 0};
    // With sine 1 and cosine 0, a becomes -b and b becomes the old a. The stride is 2 over three
    // pairs, so the odd indices stay as they were.
    qordaRotatePairs(a, b, 1.0f, 0.0f, 2, 3);  // a quarter turn
    EXPECT_EQ(std::vector<float>(a, a + 6), (std::vector<float>{0, 0, -1, 0, 0, 0}));
    EXPECT_EQ(std::vector<float>(b, b + 6), (std::vector<float>{1, 0, 2, 0, 3, 0}));
}

TEST_F(CodecKernels, SaturatingConversions)
{
    ForEachProcessorForm([](uint32_t) {
        // Halves go to the even neighbour, so 1.5 and 2.5 both become 2 and -1.5 becomes -2.
        // Values beyond the 16-bit range stop at its ends instead of wrapping.
        const float in[] = {40000.0f, -40000.0f, 1.5f, 2.5f, -1.5f, 32767.4f};
        int16_t out[12] = {};
        // An output stride of 2 leaves each second slot alone, as interleaved channels need; the
        // zeros checked below prove it.
        qordaFloatToInt16(out, 2, in, 6);
        const int16_t expected[] = {32767, -32768, 2, 2, -2, 32767};
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(out[2 * i], expected[i]) << i;
            EXPECT_EQ(out[2 * i + 1], 0) << i;
        }
    });
    const int16_t samples[] = {200, -200, -5, 300, 127, -128, 0, 255};
    int8_t s8[8];
    uint8_t u8[8];
    qordaInt16ToInt8(s8, samples, 8);
    qordaInt16ToUInt8(u8, samples, 8);
    const int8_t s8Expected[] = {127, -128, -5, 127, 127, -128, 0, 127};
    const uint8_t u8Expected[] = {200, 0, 0, 255, 127, 0, 0, 255};
    EXPECT_EQ(std::memcmp(s8, s8Expected, 8), 0);
    EXPECT_EQ(std::memcmp(u8, u8Expected, 8), 0);
}

TEST_F(CodecKernels, BlockedFormsEqualElementByElement)
{
    ForEachProcessorForm([](uint32_t) {
        // The counts fall below, on and just past multiples of four and eight, so both full blocks
        // and leftover elements are exercised.
        for (int count : {1, 3, 4, 7, 8, 33, 1000}) {
            std::vector<float> p = RandomFloats(count, 1), q = RandomFloats(count, 2), r = RandomFloats(count, 3);
            std::vector<float> ep = p, eq = q, er = r;
            for (int i = 0; i < count; ++i) {
                // The planes are transformed in place, so all three inputs are saved before the
                // first output is written.
                const float a = ep[i], b = eq[i], c = er[i];
                // The weights for q sum to 1 and those for p and r to 0. Three equal inputs of 100
                // therefore give about 100 in q and 0 in the other two.
                eq[i] = 0.5833333333333334f * a + 0.2916666666666667f * c + 0.125f * b;
                ep[i] = -0.3333333333333333f * a + -0.16666666666666666f * c + 0.5f * b;
                er[i] = -0.3888888888888889f * a + 0.4722222222222222f * c + -0.08333333333333333f * b;
            }
            qordaTransformColourPlanes(p.data(), q.data(), r.data(), count);
            EXPECT_EQ(p, ep) << count;
            EXPECT_EQ(q, eq) << count;
            EXPECT_EQ(r, er) << count;

            std::vector<float> s = RandomFloats(count, 4), es = s;
            for (float &v : es)
                v *= 0.37f;
            qordaScaleFloats(s.data(), count, 0.37f);
            EXPECT_EQ(s, es) << count;

            std::vector<float> m = RandomFloats(count, 5), f = RandomFloats(count, 6), em = m;
            for (int i = 0; i < count; ++i)
                em[i] *= f[i];
            qordaMultiplyFloats(m.data(), f.data(), count);
            EXPECT_EQ(m, em) << count;
        }
        // Factors that start below the values and reach into them are read
        // as the element-by-element rule reads them.
        std::vector<float> shared = RandomFloats(40, 7), expected = shared;
        // The factor lies two places behind the value, so from i = 2 on it is itself a product:
        // index 5 is multiplied by index 3, which i = 0 has changed. Loading a block of factors
        // ahead would use stale ones.
        for (int i = 0; i < 32; ++i)
            expected[3 + i] *= expected[1 + i];
        qordaMultiplyFloats(shared.data() + 3, shared.data() + 1, 32);
        EXPECT_EQ(shared, expected);
    });
}

TEST_F(CodecKernels, FactorialBesselAndKaiserWindow)
{
    // Arguments of 1 and below, negative ones included, give 1.
    EXPECT_EQ(qordaFactorial(-3), 1.0);
    EXPECT_EQ(qordaFactorial(1), 1.0);
    EXPECT_EQ(qordaFactorial(5), 120.0);
    // 20! has enough factors of two to be exact in a double, so exact comparison is valid.
    EXPECT_EQ(qordaFactorial(20), 2432902008176640000.0);
    EXPECT_EQ(qordaBesselI0(0.0), 1.0);
    EXPECT_NEAR(qordaBesselI0(1.0), 1.2660658777520082, 1e-15);

    std::vector<float> window(65), cumulative(64), scratch(65);
    // A length of 64 writes 65 values, with the peak of 1 at index 32 and equal ends. The shape
    // parameter is multiplied by pi, so the ends are 1 / I0(4 * pi).
    qordaKaiserWindow(window.data(), 64, 4.0);
    EXPECT_EQ(window[32], 1.0f);
    EXPECT_EQ(window[0], window[64]);
    EXPECT_FLOAT_EQ(window[0], static_cast<float>(1.0 / qordaBesselI0(4.0 * M_PI)));

    // The scratch buffer receives the plain window and needs 65 floats, one more than the output.
    // Shape and length come in the opposite order to qordaKaiserWindow.
    qordaCumulativeKaiserWindow(cumulative.data(), scratch.data(), 4.0, 64);
    EXPECT_EQ(scratch, window);
    for (int i = 1; i < 64; ++i)
        EXPECT_GT(cumulative[i], cumulative[i - 1]) << i;
    // The total includes the 65th window value, which no output reaches, so the last sum stays
    // below 1.
    EXPECT_LT(cumulative[63], 1.0f);

    // Shape 0 makes the window flat, so the sums rise evenly from 1/65 to 64/65.
    qordaCumulativeKaiserWindow(cumulative.data(), scratch.data(), 0.0, 64);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(scratch[i], 1.0f);
        EXPECT_EQ(cumulative[i], static_cast<float>((i + 1) / 65.0)) << i;
    }
}

} // namespace
