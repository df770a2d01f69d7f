// The randomizer's deterministic steps: the first values from the default
// state and from a seed, the reduction rules by range, and equal sequences
// from equal seeds.
#include "codec/kcl_randomizer.h"

#include <gtest/gtest.h>

namespace {

using KovaraCL::KCLRandomizer;

// One step of the generator, reduced modulo 2^32 by the unsigned arithmetic. From state 1 it gives
// 251 + 9685387 = 9685638, the literal expected below.
uint32_t Next(uint32_t s)
{
    return s * 251u + 9685387u;
}

TEST(RandomizerTest, FirstValuesFromTheDefaultState)
{
    KCLRandomizer random;
    EXPECT_EQ(1u, random.GetState());
    // A range of 0 hands out the whole state. Each draw advances the state by one step, so the
    // order of the calls fixes which of s2, s3 and s4 belongs to which range.
    EXPECT_EQ(9685638u, random.QuickInt(0));
    const uint32_t s2 = Next(9685638u);
    // At 0x1000000 the whole state is reduced. For 1000 and 0xFFFFFF, one below this range, the
    // low 8 bits are dropped first.
    EXPECT_EQ(s2 % 0x1000000u, random.QuickInt(0x1000000u));
    const uint32_t s3 = Next(s2);
    EXPECT_EQ((s3 >> 8) % 1000u, random.QuickInt(1000u));
    const uint32_t s4 = Next(s3);
    EXPECT_EQ((s4 >> 8) % 0xFFFFFFu, random.QuickInt(0xFFFFFFu));
    EXPECT_EQ(s4, random.GetState());
}

TEST(RandomizerTest, SeedsAreScrambled)
{
    EXPECT_EQ((5u * 15813251u - 1550539417u) ^ 5u, KCLRandomizer::Scramble(5));
    KCLRandomizer random(5);
    EXPECT_EQ(KCLRandomizer::Scramble(5), random.GetState());
    random.SetState(0);
    random.InitSeed(0);
    // With seed 0 the product and the XOR add nothing, leaving just the constant.
    EXPECT_EQ(static_cast<uint32_t>(-1550539417), random.GetState());
}

TEST(RandomizerTest, EqualSeedsGiveEqualSequences)
{
    KCLRandomizer a(0x12345678u), b(0x12345678u);
    bool negativeSeen = false;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(a.QuickInt(77u), b.QuickInt(77u));
        const float fa = a.QuickFloat(2.5f);
        ASSERT_EQ(fa, b.QuickFloat(2.5f));
        ASSERT_GE(fa, 0.0f);
        ASSERT_LE(fa, 2.5f);
        const double ra = a.QuickReal(3.0);
        ASSERT_EQ(ra, b.QuickReal(3.0));
        ASSERT_GE(ra, -3.0);
        ASSERT_LT(ra, 3.0);
        // Without this flag a QuickReal that gave only 0 to 3 would pass the bounds above.
        negativeSeen |= ra < 0;
    }
    EXPECT_TRUE(negativeSeen);
    KCLRandomizer c(0x12345679u);
    KCLRandomizer d(0x12345678u);
    EXPECT_NE(c.QuickInt(0), d.QuickInt(0));
}

TEST(RandomizerTest, MixedAndTimeSeededStepsStayInRange)
{
    KCLRandomizer random;
    random.Randomize();
    for (int i = 0; i < 100; ++i)
        EXPECT_LT(random.NextRandom(10u), 10u);
    EXPECT_STREQ("KovaraCL::KCLRandomizer", KCLRandomizer::GetClassNameText());
    EXPECT_EQ(&KCLRandomizer::m_RuntimeClass, KCLRandomizer::GetRuntimeClassRecord());
}

} // namespace
