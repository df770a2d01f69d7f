// Wave sample kernels: frame counts, conversions (copy, widening, narrowing,
// power-of-two and general rate changes), mixing with rounded volumes and
// clamping in every processor form against a plain per-sample model,
// remixing, silence and the format checks.
#include "kernels/ngl_wave_mix.h"

#include "base/nsl_win32.h"
#include "tests/support/kernels/processor_forms.h"
#include "tests/kernels/wave_fixture_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

WAVEFORMATEX Format(uint16_t channels, uint16_t bits, uint32_t rate)
{
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    // The derived fields follow from the arguments: 2 channels of 16 bits give 4 bytes per frame,
    // and at 44100 Hz 176400 bytes per second.
    f.nBlockAlign = uint16_t(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

// The 16.16 factor as a plain model: four significant bits with halves up,
// truncated to 16.16, capped at 1.0.
int32_t ModelFactor(float volume)
{
    if (volume == 0.0f)
        return 0;
    int exponent;
    const double m = std::frexp(std::fabs(double(volume)), &exponent); // [0.5, 1)
    // Adding 0.5 before the floor rounds the 16ths. For 0.7, 11.2 becomes 11 and the volume
    // 0.6875, a factor of 45056. For 0.3 the mantissa 0.6 becomes 10 / 16, which gives 0.3125.
    const double rounded = std::ldexp(std::floor(m * 16 + 0.5) / 16, exponent);
    const int32_t magnitude = int32_t(std::min(std::floor(rounded * 65536), 65536.0));
    // The sign is put back last, so negative volumes are cut towards zero just like positive ones.
    return volume < 0 ? -magnitude : magnitude;
}

int32_t Clamp(int32_t v, int32_t lo, int32_t hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// The per-sample model of mixing 16-bit samples: the scalar rule, or with
// MMX the low-precision rule for every whole group of eight samples (stereo
// at unity is a saturating add in both forms).
std::vector<int16_t> ModelMix16(std::vector<int16_t> dst, const std::vector<int16_t> &src, const float *volumes,
                                uint32_t channels, bool mmx)
{
    // With one channel the index channels - 1 is 0, so a mono caller may pass the address of a
    // single float.
    const int32_t f[2] = {ModelFactor(volumes[0]), ModelFactor(volumes[channels - 1])};
    // Factors of 0 return the block unchanged before src is looked at.
    if (f[0] == 0 && (channels == 1 || f[1] == 0))
        return dst;
    const bool unity = channels == 2 && f[0] >= 0x10000 && f[1] >= 0x10000;
    // The samples in whole groups of eight: 72 of 74, or 8 of 9. Those beyond follow the scalar
    // rule even with MMX.
    const size_t groups = mmx ? dst.size() / 8 * 8 : 0;
    for (size_t i = 0; i < dst.size(); ++i)
    {
        const int32_t factor = f[i % channels];
        int32_t add;
        if (unity)
            add = src[i];
        else if (i < groups)
            add = Clamp(4 * ((src[i] * (factor >> 2)) >> 16), -32768, 32767);
        else
            add = (src[i] * (factor >> 1)) >> 15;
        // The sum is formed in 32 bits and clamped once, after the scaled sample has been added.
        dst[i] = int16_t(Clamp(dst[i] + add, -32768, 32767));
    }
    return dst;
}

// A repeatable pseudo-random sequence: the unsigned arithmetic wraps by definition, and bits 12 to
// 27 of the state make up the sample.
std::vector<int16_t> Noise(size_t n, uint32_t seed)
{
    std::vector<int16_t> v(n);
    for (auto &s : v)
    {
        seed = seed * 1103515245u + 12345u;
        s = int16_t(seed >> 12);
    }
    return v;
}

bool Mmx(uint32_t form)
{
    return (form & NSL_PROCESSOR_MMX) != 0;
}

TEST(NglWaveMix, FrameCountRoundsTheWayAsked)
{
    const WAVEFORMATEX a = Format(2, 16, 44100), b = Format(2, 16, 32000), z = Format(2, 16, 0);
    struct Case
    {
        const WAVEFORMATEX *dst, *src;
        // With direction 0, count is in destination frames and the result is the source frames
        // needed, rounded up. Otherwise count is in source frames and the result is the
        // destination frames, rounded down. The row with 7 shows that other non-zero values act
        // like 1.
        uint32_t count;
        int32_t direction;
        uint32_t frames;
    } cases[] = {
        {&b, &a, 100, 0, 138},   // ceil(100 * 44100 / 32000) = ceil(137.8)
        {&b, &a, 100, 1, 72},    // floor(100 * 32000 / 44100) = floor(72.56)
        {&a, &b, 1, 1, 1},       // raised to 1
        {&a, &b, 0, 0, 0},
        {&a, &a, 4000000, 0, 4000000},
        {&a, &b, 100000, 7, 137812}, // 64-bit product
        {&z, &a, 10, 0, 0},      // zero rate divides nothing
        {&a, &z, 10, 1, 0},
    };
    // In the row of 100000 frames the product 100000 * 44100 is 4.41e9, more than 32 bits can
    // hold; divided by 32000 it is 137812.5, rounded down.
    for (const Case &c : cases)
        EXPECT_EQ(nglWaveFrameCount(c.dst, c.src, c.count, c.direction), c.frames) << c.count << " " << c.direction;
}

TEST(NglWaveMix, ConvertCopiesEqualFormatsAndRejectsOthers)
{
    const WAVEFORMATEX s16 = Format(2, 16, 22050), bad = Format(3, 16, 22050), b24 = Format(2, 24, 22050),
                       rate0 = Format(2, 16, 0);
    const std::vector<int16_t> src = Noise(64, 1);
    std::vector<int16_t> dst(64, 7);
    EXPECT_EQ(nglConvertWave(&s16, dst.data(), &s16, src.data(), 32), 0);
    EXPECT_EQ(dst, src);
    std::vector<int16_t> untouched(64, 7);
    // Three channels, 24 bits and a rate of 0 are each tried as destination and as source. Refusal
    // must come before the first write, since the buffer is expected to keep its sevens.
    for (const WAVEFORMATEX *f : {&bad, &b24, &rate0})
    {
        EXPECT_EQ(nglConvertWave(f, untouched.data(), &s16, src.data(), 32), 3);
        EXPECT_EQ(nglConvertWave(&s16, untouched.data(), f, src.data(), 32), 3);
    }
    EXPECT_EQ(untouched, std::vector<int16_t>(64, 7));
    // With no frames to convert, null buffers are accepted and the call succeeds.
    EXPECT_EQ(nglConvertWave(&s16, nullptr, &s16, nullptr, 0), 0);
}

TEST(NglWaveMix, ConvertWidensAndNarrowsSampleFormats)
{
    // 8-bit stereo to 16-bit mono and back at one rate.
    const WAVEFORMATEX s8 = Format(2, 8, 8000), m16 = Format(1, 16, 8000), m8 = Format(1, 8, 8000),
                       s16 = Format(2, 16, 8000);
    const uint8_t src8[] = {0, 255, 128, 129, 200, 10};
    int16_t mono[3];
    ASSERT_EQ(nglConvertWave(&m16, mono, &s8, src8, 3), 0);
    // Both channels are widened around the silence value 128, added and halved. The first frame, 0
    // and 255, gives (-32768 + 32512) >> 1 = -128.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(mono[i], ((src8[2 * i] - 128) * 256 + (src8[2 * i + 1] - 128) * 256) >> 1);
    const int16_t src16[] = {-32768, 32767, 256, -257, 1000, 3000};
    uint8_t narrow[3], stereo8[6];
    ASSERT_EQ(nglConvertWave(&m8, narrow, &s16, src16, 3), 0);
    ASSERT_EQ(nglConvertWave(&s8, stereo8, &s16, src16, 3), 0);
    for (int i = 0; i < 3; ++i)
    {
        // The shift by 9 averages the two channels and drops the low eight bits in one step,
        // rounding down. The first frame sums to -1, and -1 >> 9 is still -1, so the byte is 127.
        EXPECT_EQ(narrow[i], uint8_t(((src16[2 * i] + src16[2 * i + 1]) >> 9) + 128));
        EXPECT_EQ(stereo8[2 * i], uint8_t((src16[2 * i] >> 8) + 128));
        // Rounding down shows here as well: -257 >> 8 is -2, which gives 126.
        EXPECT_EQ(stereo8[2 * i + 1], uint8_t((src16[2 * i + 1] >> 8) + 128));
    }
}

TEST(NglWaveMix, ConvertDoublingRateRampsBetweenFrames)
{
    const WAVEFORMATEX src = Format(1, 8, 11025), dst = Format(2, 16, 22050);
    // Doubling the rate needs half as many source frames as output frames.
    EXPECT_EQ(nglWaveFrameCount(&dst, &src, 100, 0), 50u);
    uint8_t in[50];
    for (int i = 0; i < 50; ++i)
        in[i] = uint8_t(i * 37 % 251);
    // Each source frame becomes four samples: the frame itself in both channels, then the halfway
    // frame in both channels.
    std::vector<int16_t> out(200);
    ASSERT_EQ(nglConvertWave(&dst, out.data(), &src, in, 100), 0);
    // Carries the increment from group to group, because the last source frame has no successor to
    // form a difference with.
    int32_t previous = 0;
    for (int i = 0; i < 50; ++i)
    {
        const int32_t s = (in[i] - 128) * 256;
        EXPECT_EQ(out[4 * i], s);
        EXPECT_EQ(out[4 * i + 1], s);
        // Halfway to the next frame, negative differences to the nearest;
        // the last group keeps the previous increment.
        int32_t d = previous;
        if (i < 49)
        {
            const int32_t diff = (in[i + 1] - 128) * 256 - s;
            // For the first group the samples are -32768 and -23296, so the difference is 9472, d
            // is 4736 and the halfway frame is -28032.
            d = (diff >> 1) + (diff < 0 ? (diff & 1) : 0);
        }
        EXPECT_EQ(out[4 * i + 2], Clamp(s + d, -32768, 32767)) << i;
        EXPECT_EQ(out[4 * i + 3], out[4 * i + 2]);
        previous = d;
    }
}

TEST(NglWaveMix, ConvertQuadrupleRateRampsSaturatesAndRepeats)
{
    const WAVEFORMATEX src = Format(1, 16, 1000), dst = Format(1, 16, 4000);
    struct Case
    {
        int16_t in[3];
        // The number of output frames. Ten at four times the rate make two full groups and two
        // frames that begin a third.
        uint32_t count;
        int16_t want[10];
    } cases[] = {
        // Group 1: d = -32008 >> 2 = -8002 (nothing shifted out); two frames
        // left over repeat the third source frame.
        {{32000, 32003, -5}, 10, {32000, 32000, 32000, 32000, 32003, 24001, 15999, 7997, -5, -5}},
        // The group that fills the output keeps the increment 7500 and
        // saturates at 32767.
        {{0, 30000, 32767}, 8, {0, 7500, 15000, 22500, 30000, 32767, 32767, 32767}},
        // Negative differences to the nearest: -7 / 4 gives -2, -6 / 4 gives
        // -1 (-6 >> 2 = -2 with the last bit shifted out, 1, added back).
        {{7, 0, 0}, 8, {7, 5, 3, 1, 0, -2, -4, -6}},
        {{6, 0, 0}, 8, {6, 5, 4, 3, 0, -1, -2, -3}},
    };
    for (const Case &c : cases)
    {
        // Sized for the longest case; the shorter ones fill and check eight frames.
        int16_t out[10] = {};
        ASSERT_EQ(nglConvertWave(&dst, out, &src, c.in, c.count), 0);
        for (uint32_t i = 0; i < c.count; ++i)
            EXPECT_EQ(out[i], c.want[i]) << c.in[0] << " frame " << i;
    }
}

TEST(NglWaveMix, ConvertHalvingRateAveragesEachChannel)
{
    const WAVEFORMATEX src = Format(2, 16, 44100), dst = Format(2, 16, 22050);
    // 64 stereo source frames, two for each of the 32 output frames.
    const std::vector<int16_t> in = Noise(2 * 64, 5);
    std::vector<int16_t> out(2 * 32);
    ASSERT_EQ(nglConvertWave(&dst, out.data(), &src, in.data(), 32), 0);
    // The shift rounds the average down: -3 and 0 give -2. The channels are averaged apart from
    // each other.
    for (int j = 0; j < 32; ++j)
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ(out[2 * j + c], (in[4 * j + c] + in[4 * j + 2 + c]) >> 1) << j << " " << c;
}

// The general rate change as a plain model over 64-bit positions.
void ExpectInterpolated(uint32_t srcRate, uint32_t dstRate, uint32_t count, const std::vector<int16_t> &in)
{
    const WAVEFORMATEX src = Format(2, 16, srcRate), dst = Format(2, 16, dstRate);
    const uint32_t frames = nglWaveFrameCount(&dst, &src, count, 0);
    // The conversion reads this many source frames, so a block that is too short must stop the
    // check before the call.
    ASSERT_LE(2 * size_t(frames), in.size());
    std::vector<int16_t> out(2 * size_t(count));
    ASSERT_EQ(nglConvertWave(&dst, out.data(), &src, in.data(), count), 0);
    // The step in 16.16 comes from the rounded-up frame count, not from the ratio of the rates.
    // For 500 frames from 44100 to 32000 Hz it is 690 * 65536 / 500 = 90439, where the plain ratio
    // would give 90316.
    const uint64_t step = uint64_t(frames) * 65536 / count;
    int mismatches = 0;
    // A wrong step would spoil nearly the whole block, so the loop ends after a few mismatches and
    // keeps the output readable.
    for (uint32_t j = 0; j < count && mismatches < 5; ++j)
    {
        const uint64_t p = j * step;
        const uint64_t i = p >> 16;
        // The fraction is cut to 12 bits, 0 to 4095. A difference of at most 65535 times this
        // stays below 2^31, so 32 bits are enough for the product.
        const int32_t g = int32_t(p & 0xFFFF) >> 4;
        for (int c = 0; c < 2; ++c)
        {
            const int32_t s = in[2 * i + c];
            // Past the last source frame the model holds that frame and does not read beyond the
            // input.
            const int32_t next = i + 1 < frames ? in[2 * (i + 1) + c] : s;
            const int32_t want = (p & 0xFFFF) == 0 ? s : s + (((next - s) * g) >> 12);
            if (out[2 * j + c] != want)
            {
                ADD_FAILURE() << "frame " << j << " channel " << c << ": " << out[2 * j + c] << " != " << want;
                ++mismatches;
            }
        }
    }
}

TEST(NglWaveMix, ConvertOtherRatesInterpolate)
{
    // The 500 output frames need 690 source frames, so 700 are enough.
    ExpectInterpolated(44100, 32000, 500, Noise(2 * 700, 9));
}

TEST(NglWaveMix, ConvertResamplesLongBlocksPastSixteenBitPositions)
{
    // 108,844 source frames: positions pass 2^31 and 2^32.
    const uint32_t count = 100000;
    const WAVEFORMATEX src = Format(2, 16, 48000), dst = Format(2, 16, 44100);
    const uint32_t frames = nglWaveFrameCount(&dst, &src, count, 0);
    EXPECT_EQ(frames, 108844u);
    std::vector<int16_t> in(2 * size_t(frames));
    // Two long ramps of opposite direction and different period, so that swapped channels or a
    // position that has wrapped give visibly wrong values.
    for (uint32_t i = 0; i < frames; ++i)
    {
        in[2 * i] = int16_t(i % 30000);
        in[2 * i + 1] = int16_t(-int32_t(i % 20000));
    }
    ExpectInterpolated(48000, 44100, count, in);
}

TEST(NglWaveMix, MixMatchesTheModelInEveryForm)
{
    // After rounding, 0.97 and 0.9999 become 1.0 and 1.5 is capped, so the third and the last pair
    // take the stereo unity path. In the sixth pair the factors are 0 and 1, too small to change a
    // sample.
    const float volumes[][2] = {{1.0f, 1.0f}, {0.7f, 0.3f}, {1.5f, 0.9999f}, {-0.5f, 0.25f},
                                {0.0f, 0.6f}, {1e-6f, 2e-5f}, {0.97f, 1.0f}};
    // 74 samples, read as 74 mono or 37 stereo frames. Either way nine groups of eight and a tail
    // of two are mixed, so both rules of the MMX form are covered.
    const std::vector<int16_t> src = Noise(2 * 37, 11), base = Noise(2 * 37, 12);
    ForEachProcessorForm([&](uint32_t form) {
        for (uint32_t channels : {1u, 2u})
            for (const auto &v : volumes)
            {
                const WAVEFORMATEX f = Format(uint16_t(channels), 16, 22050);
                // Mixing happens in place, so each run begins with a fresh copy of the base.
                std::vector<int16_t> dst = base;
                const uint32_t count = uint32_t(dst.size() / channels);
                ASSERT_EQ(nglMixWave(&f, dst.data(), src.data(), v, count), 0);
                EXPECT_EQ(dst, ModelMix16(base, src, v, channels, Mmx(form)))
                    << channels << " channels at " << v[0] << ", " << v[1];
            }
    });
}

TEST(NglWaveMix, MixRoundsVolumesAndClamps)
{
    ForEachProcessorForm([&](uint32_t form) {
        const WAVEFORMATEX m16 = Format(1, 16, 8000), s8 = Format(2, 8, 8000);
        // 0.7 mixes as 0.6875, 1.5 as 1.0.
        std::vector<int16_t> dst(9, 0), src(9, 16384);
        const float seven = 0.7f, big = 1.5f, zero = 0.0f;
        ASSERT_EQ(nglMixWave(&m16, dst.data(), src.data(), &seven, 9), 0);
        EXPECT_EQ(dst[8], 11264); // scalar tail: 16384 * 0.6875
        EXPECT_EQ(dst[0], 11264);
        // Mono at unity: the MMX groups drop the low two bits.
        std::fill(dst.begin(), dst.end(), 0);
        std::fill(src.begin(), src.end(), 16385);
        const float one = 1.0f;
        ASSERT_EQ(nglMixWave(&m16, dst.data(), src.data(), &one, 9), 0);
        // The loss depends on mono here, since stereo at unity is a plain saturating add in both
        // forms.
        EXPECT_EQ(dst[0], Mmx(form) ? 16384 : 16385);
        EXPECT_EQ(dst[8], 16385);
        std::fill(src.begin(), src.end(), 16384);
        std::fill(dst.begin(), dst.end(), 0);
        ASSERT_EQ(nglMixWave(&m16, dst.data(), src.data(), &big, 9), 0);
        EXPECT_EQ(dst[8], 16384);
        // 30000 + 30000 clamps.
        std::vector<int16_t> high(8, 30000);
        const float unity[2] = {1.0f, 1.0f};
        const WAVEFORMATEX s16 = Format(2, 16, 8000);
        std::vector<int16_t> into(8, 30000);
        ASSERT_EQ(nglMixWave(&s16, into.data(), high.data(), unity, 4), 0);
        EXPECT_EQ(into, std::vector<int16_t>(8, 32767));
        // 0.0 leaves dst untouched (even with a null source).
        std::vector<int16_t> kept(9, 123);
        ASSERT_EQ(nglMixWave(&m16, kept.data(), nullptr, &zero, 9), 0);
        EXPECT_EQ(kept, std::vector<int16_t>(9, 123));
        // 8-bit: 200 + 200 clamps to 255; below silence clamps to 0.
        uint8_t d8[4] = {200, 10, 128, 128}, s8v[4] = {200, 0, 130, 0};
        ASSERT_EQ(nglMixWave(&s8, d8, s8v, unity, 2), 0);
        EXPECT_EQ(d8[0], 255);
        EXPECT_EQ(d8[1], 0);
        EXPECT_EQ(d8[2], 130);
        EXPECT_EQ(d8[3], 0);
        // Unsupported formats.
        const WAVEFORMATEX b24 = Format(2, 24, 8000), c3 = Format(3, 16, 8000);
        EXPECT_EQ(nglMixWave(&b24, d8, s8v, unity, 2), 3);
        EXPECT_EQ(nglMixWave(&c3, d8, s8v, unity, 2), 3);
    });
}

TEST(NglWaveMix, MixEightBitAtAVolume)
{
    const WAVEFORMATEX s8 = Format(2, 8, 8000);
    uint8_t dst[64], src[64], want[64];
    for (int i = 0; i < 64; ++i)
    {
        // The casts wrap modulo 256, which spreads the values over the byte range without a random
        // source.
        dst[i] = uint8_t(i * 29);
        src[i] = uint8_t(i * 53 + 7);
    }
    const float v[2] = {0.3f, -0.8f};
    const int32_t f[2] = {ModelFactor(v[0]), ModelFactor(v[1])};
    for (int i = 0; i < 64; ++i)
        want[i] = uint8_t(Clamp(dst[i] + (((src[i] - 128) * f[i & 1]) >> 16), 0, 255));
    // One expected block serves every form: at 8 bits there is no separate low-precision rule as
    // there is for 16-bit samples.
    ForEachProcessorForm([&](uint32_t) {
        uint8_t d[64];
        std::memcpy(d, dst, 64);
        ASSERT_EQ(nglMixWave(&s8, d, src, v, 32), 0);
        EXPECT_EQ(0, std::memcmp(d, want, 64));
    });
}

TEST(NglWaveMix, RemixChangesTheVolumeOfAMixedBlock)
{
    struct Case
    {
        float from, to, once; // once: the single difference mixed, or 0 for out-and-in
    } cases[] = {
        {0.5f, 0.75f, 0.25f},
        {0.5f, 0.6f, 0.125f},   // 0.6 rounds to 0.625
        {0.3f, 0.7f, 0.375f},   // 0.3125 to 0.6875
        {0.5f, 0.51f, -1.0f},   // same after rounding: nothing done
        {0.0703125f, 0.75f, 0.0f}, // 0.6796875 needs seven bits: out and in
    };
    const WAVEFORMATEX m16 = Format(1, 16, 8000);
    const std::vector<int16_t> src = Noise(21, 3), base = Noise(21, 4);
    ForEachProcessorForm([&](uint32_t form) {
        for (const Case &c : cases)
        {
            std::vector<int16_t> dst = base;
            // The new volume is passed before the old one; swapping them would undo the change
            // instead of making it.
            ASSERT_EQ(nglRemixWave(&m16, dst.data(), src.data(), &c.to, &c.from, 21), 0);
            // A negative once falls through both branches below, so the block is expected to stay
            // as it was.
            std::vector<int16_t> want = base;
            if (c.once > 0)
                want = ModelMix16(base, src, &c.once, 1, Mmx(form));
            else if (c.once == 0)
            {
                const float out = -c.from;
                // Taking the old share out comes first and adding the new one second. The order
                // matters, because the first mix may clamp samples before the second sees them.
                want = ModelMix16(ModelMix16(base, src, &out, 1, Mmx(form)), src, &c.to, 1, Mmx(form));
            }
            EXPECT_EQ(dst, want) << c.from << " to " << c.to;
        }
    });
    // Stereo with the first difference 0 mixes out and in.
    const WAVEFORMATEX s16 = Format(2, 16, 8000);
    const float from[2] = {0.5f, 0.5f}, to[2] = {0.5f, 0.75f}, out[2] = {-0.5f, -0.5f};
    std::vector<int16_t> dst = base;
    // The last of the 21 samples is dropped, because stereo needs an even number: 20 samples make
    // 10 frames.
    dst.pop_back();
    std::vector<int16_t> in(src.begin(), src.end() - 1), want = dst;
    ASSERT_EQ(nglRemixWave(&s16, dst.data(), in.data(), to, from, 10), 0);
    // This part runs outside the loop over the forms, so the model has to ask which form is in
    // force.
    const bool mmx = Mmx(nglGetProcessorType());
    EXPECT_EQ(dst, ModelMix16(ModelMix16(want, in, out, 2, mmx), in, to, 2, mmx));
    const WAVEFORMATEX c3 = Format(3, 16, 8000);
    EXPECT_EQ(nglRemixWave(&c3, dst.data(), in.data(), to, from, 1), 3);
}

TEST(NglWaveMix, FillSilence)
{
    uint8_t buffer[40];
    // The pattern 0x55 is neither form of silence, so it marks the bytes that were not written.
    std::memset(buffer, 0x55, sizeof buffer);
    const WAVEFORMATEX b24 = Format(2, 24, 8000), m8 = Format(1, 8, 8000), c3 = Format(3, 16, 8000);
    EXPECT_EQ(nglFillWaveSilence(&b24, buffer, 5), 3);
    EXPECT_EQ(buffer[0], 0x55);
    // Silence for 8-bit samples is 0x80, the middle of the unsigned range. Byte 13, just past the
    // end, must keep the pattern.
    ASSERT_EQ(nglFillWaveSilence(&m8, buffer, 13), 0);
    EXPECT_EQ(buffer[12], 0x80);
    EXPECT_EQ(buffer[13], 0x55);
    // Three channels are accepted here, though mixing and converting refuse them. Five frames of 6
    // bytes are written as 0.
    ASSERT_EQ(nglFillWaveSilence(&c3, buffer, 5), 0); // 30 bytes
    EXPECT_EQ(buffer[29], 0);
    EXPECT_EQ(buffer[30], 0x55);
}

// A 1 kHz tone at half scale mixed at 0.5 into silence loses 6.02 dB.
TEST(NglWaveMix, HalfVolumeLosesSixDecibels)
{
    // A tenth of a second holds exactly 100 periods of the tone, so no part of a wave distorts the
    // mean.
    const uint32_t rate = 44100, frames = 4410;
    std::vector<int16_t> tone(2 * frames);
    for (uint32_t i = 0; i < frames; ++i)
        tone[2 * i] = tone[2 * i + 1] = int16_t(std::lround(16384 * std::sin(2 * M_PI * 1000 * i / rate)));
    auto rms = [](const std::vector<int16_t> &v) {
        double sum = 0;
        for (int16_t s : v)
            sum += double(s) * s;
        return std::sqrt(sum / double(v.size()));
    };
    const WAVEFORMATEX s16 = Format(2, 16, rate);
    ForEachProcessorForm([&](uint32_t) {
        std::vector<int16_t> mix(2 * frames);
        ASSERT_EQ(nglFillWaveSilence(&s16, mix.data(), frames), 0);
        const float half[2] = {0.5f, 0.5f};
        ASSERT_EQ(nglMixWave(&s16, mix.data(), tone.data(), half, frames), 0);
        // 20 * log10(0.5) is -6.02. The tolerance leaves room for the low bits that the MMX rule
        // drops.
        const double db = 20 * std::log10(rms(mix) / rms(tone));
        EXPECT_NEAR(db, -6.02, 0.1);
    });
}

} // namespace

namespace {

// The samples of the recording made with sox: a WAV file of 16-bit PCM
// read chunk by chunk; empty when its format is not that.
std::vector<int16_t> RecordingSamples(WAVEFORMATEX &format)
{
    const uint8_t *p = wave_fixture::kRecording;
    const size_t size = sizeof wave_fixture::kRecording;
    // Reads little-endian values byte by byte, so neither alignment nor the byte order of the
    // machine matters.
    auto u32 = [&](size_t at) { return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 |
                                       uint32_t(p[at + 3]) << 24; };
    auto u16 = [&](size_t at) { return uint16_t(p[at] | p[at + 1] << 8); };
    std::vector<int16_t> samples;
    if (size < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0)
        return samples;
    bool haveFormat = false;
    for (size_t at = 12; at + 8 <= size;)
    {
        const uint32_t length = u32(at + 4);
        const size_t body = at + 8;
        // A chunk that claims more bytes than are left ends the walk, before its body is read.
        // Samples gathered up to then are kept.
        if (body + length > size)
            break;
        if (std::memcmp(p + at, "fmt ", 4) == 0 && length >= 16)
        {
            // The format is handed back even when it is not 16-bit PCM. Callers must therefore
            // check the number of samples as well, which stays 0 in that case.
            format = Format(u16(body + 2), u16(body + 14), u32(body + 4));
            haveFormat = u16(body) == WAVE_FORMAT_PCM && format.wBitsPerSample == 16;
        }
        else if (std::memcmp(p + at, "data", 4) == 0 && haveFormat)
            for (size_t i = 0; i + 1 < length; i += 2)
                samples.push_back(int16_t(u16(body + i)));
        // Chunks are padded to an even length: one of 5 bytes takes up 6 after its header.
        at = body + length + (length & 1);
    }
    return samples;
}

} // namespace

TEST(NglWaveMix, ARecordingMixesAndResamplesAsTheModelSays)
{
    WAVEFORMATEX format{};
    const std::vector<int16_t> recording = RecordingSamples(format);
    ASSERT_EQ(format.nChannels, 2);
    ASSERT_EQ(format.nSamplesPerSec, 22050u);
    // 441 stereo frames, 20 ms at this rate. The resampling at the end needs 414 of them for its
    // 600 output frames.
    ASSERT_EQ(recording.size(), 2u * 441);
    // Mixed onto itself played backwards, in every form.
    const std::vector<int16_t> base(recording.rbegin(), recording.rend());
    const float volumes[][2] = {{1.0f, 1.0f}, {0.7f, 0.3f}, {-0.5f, 0.25f}, {1.5f, 0.9999f}};
    ForEachProcessorForm([&](uint32_t form) {
        for (const auto &v : volumes)
        {
            std::vector<int16_t> dst = base;
            ASSERT_EQ(nglMixWave(&format, dst.data(), recording.data(), v, 441), 0);
            EXPECT_EQ(dst, ModelMix16(base, recording, v, 2, Mmx(form))) << v[0] << ", " << v[1];
        }
    });
    // Resampled to 32,000 Hz as the interpolation model says.
    ExpectInterpolated(22050, 32000, 600, recording);
}
