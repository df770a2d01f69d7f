// The software sound mixer and its line player: slices against the integer
// rules worked out by tools/sound_mixer_reference.py, saturation, the input
// list, and the line's static and streamed playback, gains, pause, position
// and filters.
#include "common/kovaragl/media/kgl_sound_filter.h"
#include "common/kovaragl/media/kgl_sound_mixer.h"
#include "tests/kovaragl/media/sound_mixer_reference_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

using namespace KovaraGL;

namespace {

// Raw sample bytes. 16-bit samples are kept low byte first, the layout Pcm16 writes and Samples16
// reads, so a test can compare either the bytes or the values.
typedef std::vector<uint8_t> Bytes;

KGLSoundFormat Format(uint32_t frequency, uint32_t channels, uint32_t bits)
{
    return KGLSoundFormat{KGLSoundFormat::formatPCM, frequency, channels, bits};
}

// A source of fixed bytes that notes every request.
class FakeInput final : public KGLSoundMixerInputInterface
{
public:
    FakeInput(const KGLSoundFormat &format, Bytes data) : m_format(format), m_data(std::move(data)) {}

    const KGLSoundFormat *GetFormat() override { return &m_format; }
    // Gives at most what is left, so a request past the end comes back short and later ones return
    // 0.
    uint32_t Read(void *p, uint32_t n) override
    {
        // The size is noted before it is cut to the data left, so a test sees what the mixer asked
        // for even when the input is empty.
        asked.push_back(n);
        // m_offset grows only by what was copied and so cannot pass the size; the subtraction
        // cannot wrap.
        const uint32_t m = std::min<uint32_t>(n, static_cast<uint32_t>(m_data.size() - m_offset));
        // With nothing to copy, memcpy is skipped: data() of an empty vector may be null.
        if (m != 0)
            std::memcpy(p, m_data.data() + m_offset, m);
        m_offset += m;
        return m;
    }

    std::vector<uint32_t> asked;

private:
    KGLSoundFormat m_format;
    Bytes m_data;
    size_t m_offset = 0;
};

// Writes each value low byte first, whatever the byte order of the machine: -200 is 0xFF38 and
// becomes 0x38, 0xFF.
Bytes Pcm16(const std::vector<int16_t> &values)
{
    Bytes b(values.size() * 2);
    for (size_t i = 0; i < values.size(); ++i)
    {
        b[2 * i] = static_cast<uint8_t>(values[i]);
        // The cast to uint16_t comes before the shift so that the high byte of a negative value is
        // taken from its bit pattern, not from a signed shift.
        b[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(values[i]) >> 8);
    }
    return b;
}

// The reverse of Pcm16. The length is halved rounding down, so an odd last byte is left out;
// NegateFilter relies on this to keep that byte for later.
std::vector<int16_t> Samples16(const Bytes &b)
{
    std::vector<int16_t> v(b.size() / 2);
    // 0x38 | 0xFF << 8 is 65336 as an int; the cast to int16_t brings back -200.
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    return v;
}

// Empties the mixer's output, so the next Mix can be compared by itself. The result is cut to the
// count ReadOutput returns, which makes a short read show up as a length mismatch.
Bytes TakeOutput(KGLSoundSoftwareMixer &mixer)
{
    Bytes b(mixer.GetOutputLength());
    if (!b.empty())
        b.resize(mixer.ReadOutput(b.data(), static_cast<uint32_t>(b.size())));
    return b;
}

// A 16-bit mono mixer at 1000 Hz: one frame per millisecond.
struct MonoMixer
{
    MonoMixer() { mixer.SetFormat(Format(1000, 1, 16)); }
    // Mixes and drains in one step: the result has one value per millisecond and holds nothing of
    // earlier slices.
    std::vector<int16_t> Mix(uint32_t ms)
    {
        mixer.Mix(ms);
        return Samples16(TakeOutput(mixer));
    }
    KGLSoundSoftwareMixer mixer;
};

// A line of the same format over a stream or a static sound.
std::unique_ptr<KGLSoundMixerLinePlayer> MonoLine(KGLSoundSoftwareMixer &mixer)
{
    auto line = std::make_unique<KGLSoundMixerLinePlayer>(&mixer);
    line->Open(Format(1000, 1, 16));
    return line;
}

// Answers each stream request with the next count values of a ramp (or
// with nothing once it has given its limit).
class RampListener : public KGLSoundPlayerListener
{
public:
    // The limit is exclusive and the ramp starts at 1: a count of 3 and a limit of 6 give 1, 2, 3,
    // then 4, 5, then nothing.
    RampListener(uint32_t count, int limit) : m_count(count), m_limit(limit) {}
    // Writes back into the asking player from inside the request, which is how a streamed line
    // gets its next samples.
    void OnStream(KGLSoundPlayerInterface *pPlayer) override
    {
        // Counted even when the ramp is used up, so the request that finds nothing is seen as
        // well.
        ++requests;
        std::vector<int16_t> v;
        for (uint32_t i = 0; i < m_count && m_next < m_limit; ++i)
            v.push_back(static_cast<int16_t>(m_next++));
        // At the end of the ramp Write is not called at all; the player must notice by itself that
        // no samples came.
        if (!v.empty())
        {
            const Bytes b = Pcm16(v);
            pPlayer->Write(b.data(), static_cast<uint32_t>(b.size()));
        }
    }
    int requests = 0;

private:
    uint32_t m_count;
    int m_limit;
    int m_next = 1;
};

} // namespace

TEST(SoftwareMixerReference, SlicesEqualTheIntegerRules)
{
    for (const auto &c : sound_mixer_reference::kMixCases)
    {
        SCOPED_TRACE(c.name);
        KGLSoundSoftwareMixer mixer;
        // Elements 1 to 3 of a case's format serve as frequency, channels and bits. Element 0 is
        // not read, since Format sets the PCM tag itself.
        mixer.SetFormat(Format(c.output[1], c.output[2], c.output[3]));
        FakeInput input(Format(c.input[1], c.input[2], c.input[3]), Bytes(c.data, c.data + c.dataBytes));
        mixer.AddInput(&input);
        mixer.Mix(c.milliseconds);
        // The whole output is compared, so a slice of the wrong length fails just as a wrong
        // sample does.
        EXPECT_EQ(TakeOutput(mixer), Bytes(c.expected, c.expected + c.expectedBytes));
    }
}

TEST(SoftwareMixerReference, LineGainsEqualTheIntegerRules)
{
    for (const auto &c : sound_mixer_reference::kVolumeCases)
    {
        SCOPED_TRACE(c.name);
        // ApplyVolume changes the samples in place, so it works on a copy of the table's data.
        Bytes data(c.data, c.data + c.bytes);
        KGLSoundMixerLinePlayer::ApplyVolume(data.data(), c.bytes, Format(1000, c.channels, c.bits), c.gain0, c.gain1);
        EXPECT_EQ(data, Bytes(c.expected, c.expected + c.bytes));
    }
}

TEST(SoftwareMixer, EmptySlicesAreSilent)
{
    KGLSoundSoftwareMixer mixer;
    // No format yet: nothing at all.
    mixer.Mix(100);
    EXPECT_EQ(mixer.GetOutputLength(), 0u);
    mixer.SetFormat(Format(8000, 2, 8));
    mixer.Mix(10);
    // 10 ms at 8000 Hz are 80 frames of two 1-byte channels, so 160 bytes. Unsigned 8-bit samples
    // rest at 0x80, not at 0.
    EXPECT_EQ(TakeOutput(mixer), Bytes(160, 0x80));
    // A slice of no milliseconds adds no output, not even silence.
    mixer.Mix(0);
    EXPECT_EQ(mixer.GetOutputLength(), 0u);
    mixer.SetFormat(Format(8000, 1, 16));
    mixer.Mix(1);
    // One millisecond is 8 frames of 2 bytes; 16-bit silence is zero. The same mixer has taken a
    // second format here without being made anew.
    EXPECT_EQ(TakeOutput(mixer), Bytes(16, 0));
}

TEST(SoftwareMixer, SumsSaturate)
{
    // Two lines play the same value, so each sum is twice it: 40000 and -40000 are held at the
    // ends of the range, 16384 twice is 32768 and passes the top by just one, and 2000 stays as it
    // is.
    const struct
    {
        int16_t each;
        int16_t sum;
    } cases[] = {{20000, 32767}, {-20000, -32768}, {16384, 32767}, {1000, 2000}};
    for (const auto &c : cases)
    {
        // A fresh mixer per case keeps lines and leftover output of one case out of the next.
        MonoMixer m;
        auto a = MonoLine(m.mixer);
        auto b = MonoLine(m.mixer);
        const Bytes data = Pcm16(std::vector<int16_t>(4, c.each));
        for (auto *line : {a.get(), b.get()})
        {
            // Each line gets four frames queued before Play, enough for the whole 4 ms slice, so
            // no listener is needed.
            line->PrepareStream(0);
            line->Write(data.data(), static_cast<uint32_t>(data.size()));
            line->Play(0);
        }
        EXPECT_EQ(m.Mix(4), std::vector<int16_t>(4, c.sum)) << c.each;
    }
}

TEST(SoftwareMixer, InputListHoldsEachInputOnce)
{
    KGLSoundSoftwareMixer mixer;
    FakeInput a(Format(1000, 1, 16), {}), b(Format(1000, 1, 16), {});
    mixer.AddInput(&a);
    // The second call for the same input must change nothing. If it were listed twice it would be
    // mixed twice, and the single RemoveInput below would leave one entry behind.
    mixer.AddInput(&a);
    mixer.AddInput(&b);
    EXPECT_EQ(mixer.GetInputCount(), 2u);
    mixer.RemoveInput(&a);
    EXPECT_FALSE(mixer.IsInputListed(&a));
    EXPECT_TRUE(mixer.IsInputListed(&b));
}

// Inputs whose format cannot be mixed add nothing and are not even asked;
// a line played before Open is one of them.
TEST(SoftwareMixer, UnmixableInputsAddNothing)
{
    MonoMixer m;
    // A value far from zero, so that a contribution from one of these inputs would show in the
    // slice.
    const Bytes loud = Pcm16(std::vector<int16_t>(8, 9000));
    // The last input differs from the others: its format can be mixed, but its 3 bytes are less
    // than one 4-byte stereo frame.
    FakeInput zeroRate(Format(0, 1, 16), loud), zeroChannels(Format(1000, 0, 16), loud),
        twelveBits(Format(1000, 1, 12), loud), partial(Format(1000, 2, 16), Bytes{1, 2, 3});
    for (KGLSoundMixerInputInterface *p :
         std::initializer_list<KGLSoundMixerInputInterface *>{&zeroRate, &zeroChannels, &twelveBits, &partial})
        m.mixer.AddInput(p);
    // Written to and played without Open, so it has no format of its own to be mixed by.
    KGLSoundMixerLinePlayer unopened(&m.mixer);
    unopened.Write(loud.data(), static_cast<uint32_t>(loud.size()));
    unopened.Play(0);
    EXPECT_EQ(m.Mix(4), std::vector<int16_t>(4, 0));
    EXPECT_TRUE(zeroRate.asked.empty());
    EXPECT_TRUE(twelveBits.asked.empty());
    // The incomplete frame is found only by reading, hence one request; the short answer is not
    // followed by another in the same slice.
    EXPECT_EQ(partial.asked.size(), 1u);
}

// The frames a line is asked for are counted in 64 bits: 20 MHz times 441
// frames does not fit in 32.
TEST(SoftwareMixer, RequestsOfFastInputsDoNotWrap)
{
    KGLSoundSoftwareMixer mixer;
    mixer.SetFormat(Format(44100, 1, 16));
    // The input has no data: only the size of the request matters.
    FakeInput fast(Format(20000000, 1, 8), {});
    mixer.AddInput(&fast);
    mixer.Mix(10);
    // An ASSERT, because the next line indexes the list.
    ASSERT_EQ(fast.asked.size(), 1u);
    // 10 ms at 44100 Hz are 441 frames. 441 x 20000000 / 44100 is 200000 frames of one byte. The
    // product 8820000000 cut to 32 bits would be 230065408 and give a request of only 5216.
    EXPECT_EQ(fast.asked[0], 200000u);
}

TEST(MixerLinePlayer, StaticLoopRequeuesWithinOnePull)
{
    MonoMixer m;
    auto line = MonoLine(m.mixer);
    const Bytes sound = Pcm16({10, 20, 30});
    line->WriteStatic(sound.data(), static_cast<uint32_t>(sound.size()));
    line->Play(KGLSoundPlayerInterface::playLoop);
    // Eight frames from a three-frame sound: two full passes and two frames of a third, with no
    // gap at the seams.
    EXPECT_EQ(m.Mix(8), (std::vector<int16_t>{10, 20, 30, 10, 20, 30, 10, 20}));
    // The slice goes on inside the third pass: its last frame, 30, then the first of the next.
    EXPECT_EQ(m.Mix(2), (std::vector<int16_t>{30, 10}));
    EXPECT_TRUE(line->IsPlaying());
    // The position counts the frames played in total, 8 + 2, and does not go back to 0 at each
    // pass.
    EXPECT_EQ(line->GetPlayingPosition(), 10);
}

// A static sound that ends stops its line and leaves the mixer; the line
// listed after it is still mixed for the whole slice.
TEST(MixerLinePlayer, EndingStaticSoundLeavesTheOthersMixed)
{
    MonoMixer m;
    auto ending = MonoLine(m.mixer);
    auto next = MonoLine(m.mixer);
    auto last = MonoLine(m.mixer);
    const Bytes shortSound = Pcm16({1000, 1000});
    ending->WriteStatic(shortSound.data(), static_cast<uint32_t>(shortSound.size()));
    ending->Play(0);
    // Six frames, looped, so these two lines have sound for both slices below.
    const Bytes longSound = Pcm16(std::vector<int16_t>(6, 7));
    for (auto *line : {next.get(), last.get()})
    {
        line->WriteStatic(longSound.data(), static_cast<uint32_t>(longSound.size()));
        line->Play(KGLSoundPlayerInterface::playLoop);
    }
    // 1000 + 7 + 7 while the short sound lasts, then 7 + 7. The first line is taken off the list
    // while the mixer is still going through it; a walk that then skipped its neighbour would give
    // 1007 and 7.
    EXPECT_EQ(m.Mix(4), (std::vector<int16_t>{1014, 1014, 14, 14}));
    EXPECT_FALSE(ending->IsPlaying());
    EXPECT_FALSE(m.mixer.IsInputListed(ending.get()));
    // The two looping lines are still listed, and the next slice mixes both.
    EXPECT_EQ(m.mixer.GetInputCount(), 2u);
    EXPECT_EQ(m.Mix(2), (std::vector<int16_t>{14, 14}));
}

TEST(MixerLinePlayer, SeekPastTheEndStopsOrRestarts)
{
    const Bytes sound = Pcm16({5, 6, 7});
    for (bool loop : {false, true})
    {
        MonoMixer m;
        auto line = MonoLine(m.mixer);
        line->WriteStatic(sound.data(), static_cast<uint32_t>(sound.size()));
        EXPECT_EQ(line->SeekPosition(4), 0); // byte offset: frame 2
        line->Play(loop ? int64_t{KGLSoundPlayerInterface::playLoop} : 0);
        EXPECT_EQ(line->GetPlayingPosition(), 2);
        // Play starts at frame 2, the 7. The looping line then begins again with 5, the other
        // falls silent.
        EXPECT_EQ(m.Mix(2), (std::vector<int16_t>{7, loop ? int16_t(5) : int16_t(0)}));
        // Byte 100 is far past the sound's 6 bytes. The line that does not loop has already ended
        // and stays stopped. The looping one still has 6 and 7 queued, and then takes the sound up
        // again from its first frame.
        line->SeekPosition(100);
        // The rest of the last re-queue plays first.
        EXPECT_EQ(m.Mix(3), loop ? (std::vector<int16_t>{6, 7, 5}) : std::vector<int16_t>(3, 0));
        EXPECT_EQ(line->IsPlaying(), loop);
    }
}

TEST(MixerLinePlayer, VolumeKeepsTwoGains)
{
    KGLSoundSoftwareMixer mixer;
    KGLSoundMixerLinePlayer line(&mixer);
    // Three values for a line that keeps two: the 9.0 must not turn up anywhere. 0.5 and 0.25 are
    // exact in binary, so they can be compared with plain equality.
    const float set[3] = {0.5f, 0.25f, 9.0f};
    line.SetVolume(set, 3);
    // Filled with -1 so that the zeros checked at the last two places must have been written by
    // GetVolume.
    float got[4] = {-1, -1, -1, -1};
    line.GetVolume(got, 4);
    EXPECT_EQ(got[0], 0.5f);
    EXPECT_EQ(got[1], 0.25f);
    EXPECT_EQ(got[2], 0.0f);
    EXPECT_EQ(got[3], 0.0f);

    // The gains reach the mix.
    KGLSoundSoftwareMixer stereo;
    stereo.SetFormat(Format(1000, 2, 16));
    KGLSoundMixerLinePlayer loud(&stereo);
    loud.Open(Format(1000, 2, 16));
    loud.SetVolume(set, 2);
    const Bytes data = Pcm16({4000, 4000, -32768, -32768});
    loud.Write(data.data(), static_cast<uint32_t>(data.size()));
    loud.Play(0);
    stereo.Mix(2);
    // The first gain is for the left channel, the second for the right: 4000 becomes 2000 and
    // 1000, -32768 becomes -16384 and -8192.
    EXPECT_EQ(Samples16(TakeOutput(stereo)), (std::vector<int16_t>{2000, 1000, -16384, -8192}));
}

TEST(MixerLinePlayer, StreamAsksItsListenerAndAdvancesItsPosition)
{
    MonoMixer m;
    auto line = MonoLine(m.mixer);
    RampListener listener(3, 6);
    line->PrepareStream(0);
    // SetListener returns the listener it replaces; a new line has none.
    EXPECT_EQ(line->SetListener(&listener), nullptr);
    line->Play(0);
    // The ramp runs out after 5 values: the rest of the slice stays silent.
    EXPECT_EQ(m.Mix(8), (std::vector<int16_t>{1, 2, 3, 4, 5, 0, 0, 0}));
    // Two requests bring 1, 2, 3 and 4, 5, and at least a third is needed to learn that there is
    // no more. The exact number is left open.
    EXPECT_GE(listener.requests, 3);
    // Only frames that came from the stream count; the three silent ones do not move the position.
    EXPECT_EQ(line->GetPlayingPosition(), 5);
    // The listener has nothing more: silence.
    EXPECT_EQ(m.Mix(1), (std::vector<int16_t>{0}));
    // Preparing the stream again sets the position back to 0.
    line->PrepareStream(0);
    EXPECT_EQ(line->GetPlayingPosition(), 0);
    // Also takes the listener off the line: declared later, it is destroyed before the line is.
    EXPECT_EQ(line->SetListener(nullptr), &listener);
}

TEST(MixerLinePlayer, PausedLineIsSilent)
{
    MonoMixer m;
    auto line = MonoLine(m.mixer);
    const Bytes data = Pcm16({3, 4, 5});
    line->Write(data.data(), static_cast<uint32_t>(data.size()));
    line->Play(0);
    line->Pause();
    EXPECT_TRUE(line->IsPaused());
    // The queued samples are not used up by a paused line: the position stays at 0, and after
    // Restart the sound begins with its first sample.
    EXPECT_EQ(m.Mix(2), std::vector<int16_t>(2, 0));
    EXPECT_EQ(line->GetPlayingPosition(), 0);
    line->Restart();
    EXPECT_EQ(m.Mix(2), (std::vector<int16_t>{3, 4}));
}

TEST(MixerLinePlayer, OutlivingItsMixerOnlyFlipsFlags)
{
    auto mixer = std::make_unique<KGLSoundSoftwareMixer>();
    KGLSoundMixerLinePlayer line(mixer.get());
    line.Open(Format(1000, 1, 16));
    line.Play(0);
    EXPECT_EQ(line.GetMixer(), mixer.get());
    // The mixer's end clears the line's pointer to it. From here on Stop and Play still return 0
    // and switch IsPlaying, with no mixer to be listed in.
    mixer.reset();
    EXPECT_EQ(line.GetMixer(), nullptr);
    EXPECT_EQ(line.Stop(), 0);
    EXPECT_FALSE(line.IsPlaying());
    EXPECT_EQ(line.Play(0), 0);
    EXPECT_TRUE(line.IsPlaying());
}

namespace {

// Negates 16-bit samples (an odd byte waits for its partner).
class NegateFilter : public KGLSoundFilterInterface
{
public:
    // Drops held and finished bytes, so a filter opened again starts empty. The count lets the
    // test see when the line calls this.
    int Initialize(const KGLSoundFormat &format) override
    {
        ++initialised;
        bits = format.bitsPerSample;
        m_held.clear();
        m_out.clear();
        return 0;
    }
    // Adds no bytes, so an odd byte still held stays held.
    uint32_t Flush() override { return Write(nullptr, 0); }
    uint32_t Write(const void *p, uint32_t n) override
    {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        // New bytes join the held one before the samples are formed, so a sample split over two
        // calls is put together correctly.
        m_held.insert(m_held.end(), b, b + n);
        std::vector<int16_t> v = Samples16(m_held);
        for (auto &s : v)
            s = static_cast<int16_t>(-s);
        const Bytes out = Pcm16(v);
        m_out.insert(m_out.end(), out.begin(), out.end());
        // Only whole samples are removed: of 3 held bytes 2 go and 1 stays.
        m_held.erase(m_held.begin(), m_held.begin() + static_cast<long>(v.size() * 2));
        // Reports the full count as taken, even if one byte is only held.
        return n;
    }
    uint32_t GetOutputSize() override { return static_cast<uint32_t>(m_out.size()); }
    uint32_t Read(void *p, uint32_t n) override
    {
        // Cut to what is ready, so the copy and the erase stay within m_out.
        n = std::min<uint32_t>(n, static_cast<uint32_t>(m_out.size()));
        std::memcpy(p, m_out.data(), n);
        m_out.erase(m_out.begin(), m_out.begin() + n);
        return n;
    }
    int initialised = 0;
    uint32_t bits = 0;

private:
    Bytes m_held, m_out;
};

} // namespace

TEST(MixerLinePlayer, FiltersRunOverThePulledBytes)
{
    MonoMixer m;
    KGLSoundMixerLinePlayer line(&m.mixer);
    NegateFilter before, after;
    // The result is the filter's place in the list. The line is not open yet, so the filter is
    // initialized by Open below.
    EXPECT_EQ(line.AddFilter(&before), 0);
    line.Open(Format(1000, 1, 16));
    EXPECT_EQ(before.initialised, 1);
    // Place 7 is past the end of a list of one, so the filter goes to the end, place 1. The line
    // is open by now and initializes it at once.
    EXPECT_EQ(line.InsertFilter(7, &after), 1);
    EXPECT_EQ(after.initialised, 1);
    // There is no filter at place 5 and the call must leave the list alone. With RemoveFilter
    // after it only "before" remains; two filters would negate twice and give the input back.
    line.RemoveFilterAt(5);
    line.RemoveFilter(&after);
    const Bytes data = Pcm16({100, -200, 300});
    line.Write(data.data(), static_cast<uint32_t>(data.size()));
    line.Play(0);
    EXPECT_EQ(m.Mix(3), (std::vector<int16_t>{-100, 200, -300}));
    // FilterBuffer passes the bytes through the filters and queues the result. The slice below is
    // negated once, so the same bytes are not filtered a second time when pulled.
    EXPECT_EQ(line.FilterBuffer(data.data(), static_cast<uint32_t>(data.size())), 0);
    EXPECT_EQ(m.Mix(3), (std::vector<int16_t>{-100, 200, -300}));
    // Without filters the samples arrive as written. It also leaves the line with no pointer to
    // the two filters, which are destroyed before it.
    line.RemoveAllFilters();
    line.Write(data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_EQ(m.Mix(3), (std::vector<int16_t>{100, -200, 300}));
}
