// The lapped transform's kernels: the fixed-point forward 8x8 DCT against
// its exact evaluation, the rotation cascade against a direct reading of
// its chain rule, the on-demand angle tables and the 16-bit rounding.
#include "common/kovaragl/kgl_transform_kernels.h"

#include "base/nsl_processor.h"
#include "common/kovaragl/kgl_codec_kernels.h"
#include "tests/kovaragl/integer_dct_reference.h"
#include "tests/support/kernels/processor_forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Checks the transform kernels against stored exact outputs, against a plain second implementation
// fed the same random input, and against the need for an inverse to undo its forward pass. The
// transforms overwrite their argument, so a test that still needs its input works on copies. The
// shared rotation tables are built once, before the first test of the suite, and the cascade and
// table tests then fetch them by degree.
class LappedKernels : public testing::Test
{
protected:
    static void SetUpTestSuite() { qordaInitializeTransformTables(); }
};

TEST_F(LappedKernels, IntegerDctMatchesItsExactEvaluation)
{
    const uint32_t saved = nglGetProcessorType();
    for (const IntegerDctReference &reference : kIntegerDctReference)
        for (const uint32_t word : {0x0Au, 0x1Au})
        {
            SCOPED_TRACE(testing::Message() << reference.name << " processor " << word);
            SetProcessorWord(word);
            int16_t block[64];
            // Each processor word starts from a fresh copy, because the transform overwrites the
            // block; both words must give the same stored output.
            std::memcpy(block, reference.input, sizeof(block));
            IntegerDct8x8(block);
            for (int i = 0; i < 64; ++i)
                ASSERT_EQ(reference.output[i], block[i]) << i;
        }
    SetProcessorWord(saved);
}

TEST_F(LappedKernels, IntegerDctOfAFlatBlockIsFourTimesItsValue)
{
    // The last two values probe the limits of the 16-bit result: 4 * 8191 = 32764 and 4 * -8192 =
    // -32768 both still fit.
    for (const int v : {1, 100, -37, 8191, -8192})
    {
        std::vector<int16_t> block(64, static_cast<int16_t>(v));
        IntegerDct8x8Scalar(block.data());
        EXPECT_EQ(4 * v, block[0]);
        for (int i = 1; i < 64; ++i)
            ASSERT_EQ(0, block[i]) << v << " at " << i;
    }
}

TEST_F(LappedKernels, IntegerDctFormsAgreeAndInvert)
{
    std::mt19937 random(21);
    int worst = 0;
    for (int trial = 0; trial < 300; ++trial)
    {
        // The first 200 trials stay within 2000 and also go through the inverse; the last 100 use
        // nearly the whole 16-bit range and only require the two forward forms to agree bit for
        // bit.
        const int span = trial < 200 ? 2000 : 32767;
        std::vector<int16_t> block(64);
        for (int16_t &v : block)
            v = static_cast<int16_t>(static_cast<int>(random() % (2 * span + 1)) - span);
        std::vector<int16_t> scalar = block, packed = block;
        IntegerDct8x8Scalar(scalar.data());
        IntegerDct8x8Sse2(packed.data());
        ASSERT_EQ(scalar, packed) << trial;
        if (trial >= 200)
            continue;
        // Both passes of both transforms truncate: the pair returns the
        // block within a small distance, measured once and pinned.
        IntegerIdct8x8Scalar(scalar.data());
        for (int i = 0; i < 64; ++i)
            worst = std::max(worst, std::abs(scalar[i] - block[i]));
    }
    EXPECT_LE(worst, 7);
}

// The cascade as its rule reads: levels of stride 2, 16, 128, 1024 below
// N; in each group of 8 strides the chain of elements s (k + 1) - 1, at the
// top level only N / s of them; pair k of level l is table pair 7 l + k.
void ReferenceCascade(float *x, const float *table, int degree, bool inverse)
{
    const int n = 1 << degree;
    std::vector<int> strides;
    // Degree 6 (n = 64) gives strides 2 and 16; degree 12 (n = 4096) gives all four.
    for (int s = 2; s < n; s *= 8)
        strides.push_back(s);
    const int levels = static_cast<int>(strides.size());
    for (int step = 0; step < levels; ++step)
    {
        const int l = inverse ? levels - 1 - step : step;
        const int s = strides[l];
        // A chain of c elements has c - 1 pairs. With n = 64 the level of stride 16 has 64 / 16 =
        // 4 elements, hence three pairs in its single group.
        const int chain = std::min(8, n / s);
        for (int group = 0; group < n; group += 8 * s)
            for (int j = 0; j < chain - 1; ++j)
            {
                // Neighbouring pairs share an element, as b of pair k is a of pair k + 1, so the
                // rotations do not commute. The inverse must undo them last to first, in levels as
                // well as within a chain.
                const int k = inverse ? chain - 2 - j : j;
                // The sine is stored before the cosine: level 1, pair 2 is table pair 9, floats 18
                // and 19.
                const float sine = table[2 * (7 * l + k)], cosine = table[2 * (7 * l + k) + 1];
                // Strides are even, so s * (k + 1) - 1 is odd and even elements are never touched.
                float &a = x[group + s * (k + 1) - 1];
                float &b = x[group + s * (k + 2) - 1];
                const float oldA = a, oldB = b;
                if (inverse)
                {
                    a = oldA * cosine + oldB * sine;
                    b = oldB * cosine - oldA * sine;
                }
                else
                {
                    a = oldA * cosine - oldB * sine;
                    b = oldB * cosine + oldA * sine;
                }
            }
    }
}

TEST_F(LappedKernels, RotationCascadeFollowsItsRule)
{
    std::mt19937 random(4);
    std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
    for (int degree = 6; degree <= 12; ++degree)
    {
        SCOPED_TRACE(degree);
        const int n = 1 << degree;
        const float *table = qordaGetRotationTable(degree);
        ASSERT_NE(nullptr, table);
        std::vector<float> input(n);
        for (float &v : input)
            v = value(random);
        std::vector<float> ours = input, reference = input;
        OddGivensRotate(ours.data(), table, degree);
        ReferenceCascade(reference.data(), table, degree, false);
        // The comparison is bitwise, so the kernel must round exactly as the reference does; a
        // tolerance applies only to the round trip below.
        ASSERT_EQ(0, std::memcmp(ours.data(), reference.data(), n * sizeof(float)));
        for (int i = 0; i < n; i += 2)
            ASSERT_EQ(input[i], ours[i]) << "even element " << i;
        std::vector<float> back = ours;
        OddGivensInverse(back.data(), table, degree);
        // The reference still holds its forward result, which was just shown to equal the
        // kernel's, so both inverses start from the same data.
        ReferenceCascade(reference.data(), table, degree, true);
        ASSERT_EQ(0, std::memcmp(back.data(), reference.data(), n * sizeof(float)));
        for (int i = 0; i < n; ++i)
            ASSERT_NEAR(input[i], back[i], 1e-3f) << i;
    }
}

TEST_F(LappedKernels, RevolveTablesFollowTheStartUpTables)
{
    for (int degree = 1; degree <= 12; ++degree)
    {
        SCOPED_TRACE(degree);
        float *table = CreateRevolveTable(degree);
        ASSERT_NE(nullptr, table);
        const float *shared = qordaGetRotationTable(degree);
        float built[2 * kQordaRotationBlockPairs] = {};
        // Only the returned pair count is used: it separates the filled part of the table from the
        // part that must be zero.
        const int pairs = qordaBuildRotationTable(built, degree);
        for (int i = 0; i < 2 * pairs; ++i)
            ASSERT_NEAR(shared[i], table[i], 1e-6f) << i;
        for (int i = 2 * pairs; i < 2 * 7 * 8; ++i)
            ASSERT_EQ(0.0f, table[i]) << "unused level space " << i;
        FreeRevolveTable(table);
    }
    EXPECT_EQ(nullptr, CreateRevolveTable(13));
    EXPECT_EQ(nullptr, CreateRevolveTable(0));
    EXPECT_EQ(nullptr, qordaGetRotationTable(13));
    FreeRevolveTable(nullptr);
}

TEST_F(LappedKernels, PairsAndRounding)
{
    float a[3] = {1.0f, 2.0f, 3.0f}, b[3] = {4.0f, 5.0f, 6.0f};
    // Two pairs at stride 2 rotate elements 0 and 2 and skip element 1: a[0] becomes 0.8 - 2.4 =
    // -1.6 and b[0] becomes 0.6 + 3.2 = 3.8.
    RevolvePairs(a, b, 2, 2, 0.6f, 0.8f);
    EXPECT_FLOAT_EQ(1.0f * 0.8f - 4.0f * 0.6f, a[0]);
    EXPECT_FLOAT_EQ(1.0f * 0.6f + 4.0f * 0.8f, b[0]);
    EXPECT_EQ(2.0f, a[1]);
    EXPECT_FLOAT_EQ(3.0f * 0.8f - 6.0f * 0.6f, a[2]);
    // Covers saturation at both ends and ties, which go to the even neighbour: 2.5 and 1.5 both
    // give 2.
    const float values[6] = {32767.6f, -40000.0f, 2.5f, -2.5f, 1.5f, 40000.0f};
    int16_t out[12] = {};
    RoundToInt16(out, 2, values, 6);
    const int16_t expected[6] = {32767, -32768, 2, -2, 2, 32767};
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ(expected[i], out[2 * i]) << values[i];
        // With an output stride of 2 the slots in between must keep their initial zero.
        EXPECT_EQ(0, out[2 * i + 1]);
    }
}

} // namespace
