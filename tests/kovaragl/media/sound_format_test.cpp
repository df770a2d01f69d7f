// The two conversions over a sound format: milliseconds to sample frames
// and sample frames to bytes, in integer arithmetic with 64-bit wrapping.
#include "common/kovaragl/media/kgl_sound_format.h"

#include <gtest/gtest.h>

using KovaraGL::KGLSoundFormat;

TEST(SoundFormat, MillisecondsToSamples)
{
    struct Case
    {
        uint32_t frequency;
        uint64_t milliseconds;
        uint64_t samples;
    } cases[] = {
        {44100, 1000, 44100},
        {44100, 1, 44},
        {22050, 999, 22027},
        {48000, 100, 4800},
        {48000, 0, 0},
        {0, 5000, 0},
        // The product wraps to 0 before the division.
        {2, 1ull << 63, 0},
        // Exact over the whole range: (2^64 - 1) × 1 / 1000.
        {1, ~0ull, 18446744073709551ull},
    };
    for (const Case &c : cases)
    {
        const KGLSoundFormat format = {KGLSoundFormat::formatPCM, c.frequency, 2, 16};
        EXPECT_EQ(c.samples, KovaraGL::kglMillisecondsToSamples(format, c.milliseconds))
            << c.milliseconds << " ms at " << c.frequency;
    }
}

TEST(SoundFormat, SamplesToBytes)
{
    struct Case
    {
        uint32_t channels, bits;
        uint64_t samples, bytes;
    } cases[] = {
        {2, 16, 44100, 176400},
        {1, 4, 3, 1},
        {1, 4, 1, 0},
        {6, 24, 1, 18},
        {0, 16, 10, 0},
        // 2^32 - 1 squared needs the full 64-bit product.
        {0xFFFFFFFFu, 0xFFFFFFFFu, 1, 0xFFFFFFFE00000001ull >> 3},
    };
    for (const Case &c : cases)
    {
        const KGLSoundFormat format = {KGLSoundFormat::formatPCM, 44100, c.channels, c.bits};
        EXPECT_EQ(c.bytes, KovaraGL::kglSamplesToBytes(format, c.samples)) << c.samples << " frames";
    }
}
