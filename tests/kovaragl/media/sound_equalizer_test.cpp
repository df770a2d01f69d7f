// The equaliser filter: its window against numpy's Kaiser window
// (tools/equalizer_window_reference.py), pass-through without processors,
// the held-back tail and Flush, spectral processors and the refused orders.
#include "common/kovaragl/media/kgl_sound_filter.h"
#include "tests/kovaragl/media/equalizer_window_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// Interleaved PCM as the filter takes and gives it: unsigned bytes at 8 bits, little-endian signed
// pairs at 16. Signal makes it, TakeAll drains it from a filter, and Sample turns one element back
// into a signed number so that ExpectNear can compare two buffers.
typedef std::vector<uint8_t> Bytes;

KGLSoundFormat Format(uint32_t channels, uint32_t bits)
{
    return KGLSoundFormat{KGLSoundFormat::formatPCM, 44100, channels, bits};
}

// A deterministic signal of frames x channels samples at the width.
Bytes Signal(uint32_t frames, uint32_t channels, uint32_t bits)
{
    Bytes b;
    uint32_t x = 12345;
    for (uint32_t i = 0; i < frames * channels; ++i)
    {
        // The seed is fixed and unsigned arithmetic wraps by definition, so the tests get the same
        // input on every run.
        x = x * 1103515245u + 12345u;
        const int v = static_cast<int>((x >> 16) % 20001) - 10000; // within +-10000 of 16 bits
        // Dividing by 256 leaves -39 to 39 around the midpoint 128, so 8-bit samples lie between
        // 89 and 167, well clear of clipping.
        if (bits == 8)
            b.push_back(static_cast<uint8_t>(128 + v / 256));
        else
        {
            b.push_back(static_cast<uint8_t>(v));
            b.push_back(static_cast<uint8_t>(static_cast<unsigned>(v) >> 8));
        }
    }
    return b;
}

int Sample(const Bytes &b, size_t index, uint32_t bits)
{
    if (bits == 8)
        return b[index] - 128;
    // The cast restores the sign: the bytes 0xF0 0xD8 join to 55536, which becomes -10000.
    return static_cast<int16_t>(b[2 * index] | (b[2 * index + 1] << 8));
}

Bytes TakeAll(KGLSoundEqualizerFilter &filter)
{
    // The resize trims the buffer to what Read reported, so a short read shows as a wrong size in
    // the caller.
    Bytes b(filter.GetOutputSize());
    if (!b.empty())
        b.resize(filter.Read(b.data(), static_cast<uint32_t>(b.size())));
    return b;
}

// Within +-1 of the expected samples (from the given sample index on).
void ExpectNear(const Bytes &got, const Bytes &expected, size_t from, uint32_t bits)
{
    const size_t width = bits / 8;
    // The offset counts samples, not frames, so callers multiply by the channel count. The length
    // of got decides how much is compared; an empty got passes, so its size has to be checked
    // elsewhere.
    ASSERT_GE(expected.size() / width, from + got.size() / width);
    int worst = 0;
    for (size_t i = 0; i < got.size() / width; ++i)
        worst = std::max(worst, std::abs(Sample(got, i, bits) - Sample(expected, from + i, bits)));
    EXPECT_LE(worst, 1);
}

// Silences one channel by clearing its spectrum and can note its tag in a log. A channel number
// the format lacks, such as 9 with mono, makes it a pure recorder. The log is borrowed and must
// outlive the processor.
class ZeroChannel : public KGLSoundEqualizerProcessor
{
public:
    explicit ZeroChannel(uint32_t channel, std::string *log = nullptr, char tag = 0)
        : m_channel(channel), m_log(log), m_tag(tag)
    {}
    void Process(uint32_t channel, float *spectrum, uint32_t count) override
    {
        // Logging on channel 0 alone gives one tag per hop, however many channels the sound has.
        if (m_log != nullptr && channel == 0)
            m_log->push_back(m_tag);
        if (channel == m_channel)
            std::fill(spectrum, spectrum + count, 0.0f);
    }

private:
    uint32_t m_channel;
    std::string *m_log;
    char m_tag;
};

} // namespace

TEST(SoundEqualizer, WindowEqualsTheCumulativeKaiserWindow)
{
    for (const auto &c : equalizer_window_reference::kWindowCases)
    {
        SCOPED_TRACE(c.degree * 100 + c.divisor);
        KGLSoundEqualizerFilter filter;
        // This must stop the test on failure, because a filter without a window returns a null
        // GetWindow, which the loop below would index.
        ASSERT_EQ(filter.SetWindow(c.degree, c.divisor), 0);
        const uint32_t n = 1u << c.degree;
        ASSERT_EQ(filter.GetFrameLength(), n);
        EXPECT_EQ(filter.GetHop(), n / c.divisor);
        double worst = 0;
        for (uint32_t k = 0; k < n; ++k)
            worst = std::max(worst, std::fabs(filter.GetWindow()[k] - c.values[k]));
        EXPECT_LE(worst, 1e-6);
    }
}

// With no processor the output is the input: M frames written give the
// first M - N + H at once, Flush the remaining N - H and H of silence.
TEST(SoundEqualizer, PassesTheInputThroughWithoutProcessors)
{
    const struct
    {
        uint32_t degree, divisor, channels, bits;
    } cases[] = {{6, 2, 2, 16}, {5, 1, 1, 16}, {6, 4, 1, 16}, {4, 2, 1, 8}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(std::to_string(c.degree) + "/" + std::to_string(c.divisor) + "/" + std::to_string(c.bits));
        KGLSoundEqualizerFilter filter;
        ASSERT_EQ(filter.SetWindow(c.degree, c.divisor), 0);
        ASSERT_EQ(filter.Initialize(Format(c.channels, c.bits)), 0);
        const uint32_t n = 1u << c.degree, h = n / c.divisor, frame = c.channels * c.bits / 8;
        // For degree 6, divisor 2, stereo 16 bits: N is 64, H 32 and M 256, so the write gives 224
        // frames (896 bytes) and Flush 64 frames, of which 32 are signal and 32 silence. With
        // divisor 1, H equals N and the tail is silence alone.
        const uint32_t m = 4 * n;
        const Bytes input = Signal(m, c.channels, c.bits);
        EXPECT_EQ(filter.Write(input.data(), static_cast<uint32_t>(input.size())), input.size());
        const Bytes first = TakeAll(filter);
        EXPECT_EQ(first.size(), (m - n + h) * frame);
        ExpectNear(first, input, 0, c.bits);
        EXPECT_EQ(filter.Flush(), n * frame);
        const Bytes tail = TakeAll(filter);
        ASSERT_EQ(tail.size(), n * frame);
        ExpectNear(Bytes(tail.begin(), tail.begin() + (n - h) * frame), input, (m - n + h) * c.channels, c.bits);
        // Silence in unsigned 8-bit PCM is the midpoint 0x80, not zero.
        const Bytes silence(h * frame, c.bits == 8 ? 0x80 : 0);
        ExpectNear(Bytes(tail.begin() + (n - h) * frame, tail.end()), silence, 0, c.bits);
    }
}

TEST(SoundEqualizer, PartialHopsWaitForTheNextWrite)
{
    KGLSoundEqualizerFilter filter;
    ASSERT_EQ(filter.SetWindow(5, 2), 0); // N 32, H 16
    ASSERT_EQ(filter.Initialize(Format(1, 16)), 0);
    const Bytes input = Signal(64, 1, 16);
    // 47 samples hold two whole hops of 16 and 15 samples over.
    filter.Write(input.data(), 2 * 47);
    EXPECT_EQ(filter.GetOutputSize(), 2u * 16); // hops 0..2, of which two swallowed
    // The 15 waiting samples and these 16 make 31: one more hop runs and 15 wait again.
    filter.Write(input.data() + 2 * 47, 2 * 16);
    EXPECT_EQ(filter.GetOutputSize(), 2u * 32);
    // A single sample completes the fourth hop. The 48 samples gathered over three writes must
    // then join without a seam.
    filter.Write(input.data() + 2 * 63, 2);
    EXPECT_EQ(filter.GetOutputSize(), 2u * 48);
    ExpectNear(TakeAll(filter), input, 0, 16);
}

TEST(SoundEqualizer, ProcessorsShapeTheirChannels)
{
    KGLSoundEqualizerFilter filter;
    ASSERT_EQ(filter.SetWindow(6, 2), 0);
    ASSERT_EQ(filter.Initialize(Format(2, 16)), 0);
    ZeroChannel mute(1);
    EXPECT_EQ(filter.AddProcessor(&mute), 0);
    // The null entry must leave the run below undisturbed; its return value is not tested.
    filter.AddProcessor(nullptr);
    const Bytes input = Signal(256, 2, 16);
    filter.Write(input.data(), static_cast<uint32_t>(input.size()));
    filter.Flush();
    const Bytes out = TakeAll(filter);
    // The 256 input frames come back with one hop of 32 silent frames, at 4 bytes a frame.
    ASSERT_EQ(out.size(), input.size() + 32 * 4);
    int worstLeft = 0, loudestRight = 0;
    for (size_t f = 0; f < 256; ++f)
    {
        worstLeft = std::max(worstLeft, std::abs(Sample(out, 2 * f, 16) - Sample(input, 2 * f, 16)));
        loudestRight = std::max(loudestRight, std::abs(Sample(out, 2 * f + 1, 16)));
    }
    EXPECT_LE(worstLeft, 1);
    // A cleared spectrum transforms back to exact zeros, so the muted side needs no rounding
    // tolerance.
    EXPECT_EQ(loudestRight, 0);
}

TEST(SoundEqualizer, ProcessorListKeepsItsOrder)
{
    KGLSoundEqualizerFilter filter;
    std::string log;
    ZeroChannel a(9, &log, 'a'), b(9, &log, 'b'), c(9, &log, 'c');
    EXPECT_EQ(filter.AddProcessor(&a), 0);
    EXPECT_EQ(filter.InsertProcessor(0, &b), 0);
    // An index past the end appends: the list is now b, a, c, and the return value is the position
    // really taken. The next call adds a second time, giving b, a, c, a.
    EXPECT_EQ(filter.InsertProcessor(40, &c), 2);
    EXPECT_EQ(filter.AddProcessor(&a), 3);
    // An index out of range removes nothing. The count of 3 below shows that only the removal by
    // pointer took effect, leaving b, c, a.
    filter.RemoveProcessorAt(17);
    filter.RemoveProcessor(&a); // the first occurrence
    ASSERT_EQ(filter.GetProcessorCount(), 3u);
    ASSERT_EQ(filter.SetWindow(2, 1), 0);
    ASSERT_EQ(filter.Initialize(Format(1, 16)), 0);
    const Bytes one = Signal(4, 1, 16);
    filter.Write(one.data(), static_cast<uint32_t>(one.size()));
    EXPECT_EQ(log, "bcabca"); // the primed hop and the written one
    filter.RemoveAllProcessors();
    EXPECT_EQ(filter.GetProcessorCount(), 0u);
}

// Calls out of order, and windows no transform or hop can serve, are
// refused and change nothing.
TEST(SoundEqualizer, RefusesWindowsAndOrdersItCannotServe)
{
    KGLSoundEqualizerFilter filter;
    const Bytes data = Signal(64, 1, 16);
    EXPECT_EQ(filter.Write(data.data(), static_cast<uint32_t>(data.size())), 0u);
    EXPECT_EQ(filter.Flush(), 0u);
    EXPECT_EQ(filter.GetOutputSize(), 0u);
    EXPECT_EQ(filter.Initialize(Format(1, 16)), 1);
    // Degrees 0, 1 and 13 fall outside the supported range. A divisor of 0 cannot divide, and 17
    // would cut a frame of 16 into hops of 0 samples.
    const uint32_t refused[][2] = {{1, 1}, {13, 1}, {0, 1}, {4, 0}, {4, 17}};
    for (const auto &w : refused)
    {
        EXPECT_EQ(filter.SetWindow(w[0], w[1]), 1) << w[0] << "/" << w[1];
        EXPECT_EQ(filter.GetFrameLength(), 1u);
        EXPECT_EQ(filter.GetWindow(), nullptr);
    }
    EXPECT_EQ(filter.Initialize(Format(1, 16)), 1);
    // A divisor equal to the frame length is the limit still accepted, with a hop of one sample.
    ASSERT_EQ(filter.SetWindow(4, 16), 0);
    EXPECT_EQ(filter.GetHop(), 1u);
    EXPECT_EQ(filter.Initialize(Format(1, 12)), 1);
    EXPECT_EQ(filter.Initialize(Format(0, 16)), 1);
    EXPECT_EQ(filter.Write(data.data(), static_cast<uint32_t>(data.size())), 0u);
    // The window outlives the refused formats, so Initialize succeeds without another SetWindow.
    EXPECT_EQ(filter.Initialize(Format(1, 16)), 0);
    EXPECT_EQ(filter.Write(data.data(), static_cast<uint32_t>(data.size())), data.size());
}
