// The block transforms: the recursive DCT pair against the engine's other
// fast DCT and against its own identities, the 8x8 DCT and LOT inverses,
// and the fixed-point inverse DCT and LOT against the float forms.
#include "common/kovaragl/kgl_transform_kernels.h"

#include "codec/kernels/qdi_transform.h"
#include "common/kovaragl/kgl_codec_kernels.h"

#include "tests/support/kernels/processor_forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

class TransformKernels : public testing::Test
{
protected:
    // Runs once before the first test of the suite, so the tables are built a single time and
    // shared by all the tests.
    static void SetUpTestSuite()
    {
        qordaInitializeTransformTables();
        BuildDctTables();
    }
};

// The fixed seed makes a failing run repeatable. The values lie within the range on both sides of
// zero, and the tolerance of the first test counts on the default of 100.
std::vector<float> Random(int n, uint32_t seed, float range = 100.0f)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-range, range);
    std::vector<float> v(n);
    for (float &x : v)
        x = value(random);
    return v;
}

TEST_F(TransformKernels, RecursiveDctPairMatchesTheOtherFastDct)
{
    // These are all the accepted degrees, from 4 to 4096 points; 1 and 13 are checked as refused
    // further down.
    for (int degree = 2; degree <= 12; ++degree) {
        const int n = 1 << degree;
        SCOPED_TRACE(degree);
        const std::vector<float> input = Random(n, 40 + degree);
        // Each transform gets its own copy, so whatever one does to its input cannot reach the
        // other. Results are written with a step of 2, and the 7.0 in the gaps is compared too, so
        // a stray write by one of them shows.
        std::vector<float> a = input, b = input, work(n), ours(2 * n, 7.0f), theirs(2 * n, 7.0f);
        ASSERT_TRUE(RecursiveFastDct(ours.data(), 2, a.data(), work.data(), degree));
        ASSERT_EQ(FastForwardDct(theirs.data(), 2, b.data(), work.data(), degree), 1);
        // The coefficients are not normalised and grow with the length, so the tolerance grows as
        // well: 0.08 for 4 points, 81.92 for 4096.
        const float tolerance = 2e-4f * n * 100.0f;
        for (int i = 0; i < 2 * n; ++i)
            ASSERT_NEAR(ours[i], theirs[i], tolerance) << i;

        std::vector<float> back(n), reference(n);
        // Both inverses read the same coefficients, so a difference between the forward transforms
        // cannot hide or cause one here.
        ASSERT_TRUE(RecursiveFastIdct(back.data(), ours.data(), 2, work.data(), degree));
        ASSERT_EQ(FastInverseDct(reference.data(), ours.data(), 2, work.data(), degree), 1);
        for (int i = 0; i < n; ++i) {
            ASSERT_NEAR(back[i], reference[i], tolerance) << i;
            // Forward and inverse together scale by half the length: with 8 points every sample
            // comes back 4 times as large.
            ASSERT_NEAR(back[i], input[i] * (n / 2), tolerance) << i;
        }
    }
}

TEST_F(TransformKernels, ConstantVectorHasOnlyItsFirstCoefficient)
{
    const int n = 64;
    std::vector<float> input(n, 3.0f), work(n), out(n);
    ASSERT_TRUE(RecursiveFastDct(out.data(), 1, input.data(), work.data(), 6));
    // The 64 samples add up to 192, and the first coefficient is half their sum, 96.
    EXPECT_NEAR(out[0], 96.0f, 1e-3f);
    for (int i = 1; i < n; ++i)
        EXPECT_NEAR(out[i], 0.0f, 1e-3f) << i;
}

TEST_F(TransformKernels, DegreesOutsideTheRangeAreRefused)
{
    // 8192 is 2 to the power 13, so the buffers would hold even the refused degree 13.
    float x[8192] = {}, work[8192], out[8192];
    EXPECT_FALSE(RecursiveFastDct(out, 1, x, work, 1));
    EXPECT_FALSE(RecursiveFastDct(out, 1, x, work, 13));
    EXPECT_FALSE(RecursiveFastIdct(out, x, 1, work, 13));
}

TEST_F(TransformKernels, Dct8x8PairReturnsSixteenTimesTheBlock)
{
    const std::vector<float> input = Random(64, 5);
    std::vector<float> block = input;
    FastDct8x8(block.data());
    FastIdct8x8(block.data());
    // Results reach 1600, so the bound of 0.05 is a relative error of about 3e-5.
    for (int i = 0; i < 64; ++i)
        ASSERT_NEAR(block[i], 16.0f * input[i], 0.05f) << i;
}

TEST_F(TransformKernels, LotInverseReturnsTheBlockLappedTwoStepsEarlier)
{
    // One chain of blocks serves both directions, so each direction's delay
    // of one block adds up to two.
    std::vector<float> fh(64, 0.0f), fv(64, 0.0f), ih(64, 0.0f), iv(64, 0.0f);
    // Every input is kept because it comes back two rounds later: the block made at k = 5 is
    // compared with inputs[3].
    std::vector<std::vector<float>> inputs;
    for (int k = 0; k < 6; ++k) {
        inputs.push_back(Random(64, 100 + k));
        std::vector<float> block = inputs.back();
        FastLot8x8(block.data(), fh.data(), fv.data());
        FastIlot8x8(block.data(), ih.data(), iv.data());
        // The first two results still contain the zeros the histories started with, so there is no
        // earlier block to compare them with.
        if (k < 2)
            continue;
        for (int i = 0; i < 64; ++i)
            ASSERT_NEAR(block[i], 16.0f * inputs[k - 2][i], 0.1f) << k << ' ' << i;
    }
}

// The generator is passed by reference and moves on with each call, so successive blocks differ.
// The range is symmetric, so even 32767 never yields -32768.
std::vector<int16_t> RandomBlock(std::mt19937 &random, int range)
{
    std::uniform_int_distribution<int> value(-range, range);
    std::vector<int16_t> block(64);
    for (int16_t &v : block)
        v = static_cast<int16_t>(value(random));
    return block;
}

TEST_F(TransformKernels, IntegerIdctFormsAgree)
{
    std::mt19937 random(9);
    const uint32_t saved = nglGetProcessorType();
    for (int trial = 0; trial < 200; ++trial) {
        // Small coefficients keep every sum inside 16 bits; full-range ones
        // exercise the saturation and the wrapped 32-bit sums.
        std::vector<int16_t> block = RandomBlock(random, trial < 100 ? 600 : 32767);
        // RandomBlock cannot draw -32768, so the last trial fills a whole block with that extreme.
        if (trial == 199)
            block.assign(64, -32768);
        std::vector<int16_t> scalar = block, packed = block;
        // The two words differ only in bit 0x10 and the same function is called after each, so the
        // word alone decides which form runs.
        SetProcessorWord(0x0A);
        IntegerIdct8x8(scalar.data());
        SetProcessorWord(0x1A);
        IntegerIdct8x8(packed.data());
        // Exact equality, not a tolerance: the forms have to agree in every bit, also where sums
        // saturate or wrap.
        ASSERT_EQ(scalar, packed) << trial;
        std::vector<int16_t> direct = block;
        // Calling the scalar form directly shows that it is the one chosen under the word 0x0A.
        IntegerIdct8x8Scalar(direct.data());
        ASSERT_EQ(direct, scalar);
    }
    SetProcessorWord(saved);
}

TEST_F(TransformKernels, IntegerIdctIsAQuarterOfTheFloatInverse)
{
    std::mt19937 random(11);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<int16_t> block = RandomBlock(random, 400);
        float values[64];
        for (int i = 0; i < 64; ++i)
            values[i] = block[i];
        FastIdct8x8(values);
        IntegerIdct8x8(block.data());
        for (int i = 0; i < 64; ++i)
            ASSERT_NEAR(block[i], values[i] / 4.0f, 2.5f) << i;
    }
    std::vector<int16_t> dc(64, 0);
    // A lone first coefficient spreads evenly over the block, and a quarter of 800 is 200; the 1
    // allows for rounding.
    dc[0] = 800;
    IntegerIdct8x8(dc.data());
    for (int16_t v : dc)
        EXPECT_NEAR(v, 200, 1);
}

TEST_F(TransformKernels, IntegerIlotFollowsTheFloatInverse)
{
    std::mt19937 random(12);
    // The integer and float histories are separate but both start at zero, so the results can be
    // compared from the first block on. They carry over all five blocks, so an error kept in a
    // history would show up later.
    std::vector<int16_t> h(64, 0), v(64, 0);
    std::vector<float> fh(64, 0.0f), fv(64, 0.0f);
    for (int k = 0; k < 5; ++k) {
        std::vector<int16_t> block = RandomBlock(random, 300);
        float values[64];
        for (int i = 0; i < 64; ++i)
            values[i] = block[i];
        FastIlot8x8(values, fh.data(), fv.data());
        IntegerIlot8x8(block.data(), h.data(), v.data());
        // Each shift floors, so the errors lean one way and add up most in
        // the corner samples, where every basis function is positive.
        double total = 0.0;
        for (int i = 0; i < 64; ++i) {
            ASSERT_NEAR(block[i], values[i] / 4.0f, 16.0f) << k << ' ' << i;
            total += std::fabs(block[i] - values[i] / 4.0f);
        }
        // The limit of 16 per sample leaves room for the corners; the mean keeps a whole block
        // from being that far off, as the 64 differences together must stay below 256.
        EXPECT_LT(total / 64.0, 4.0) << k;
    }
}

} // namespace
