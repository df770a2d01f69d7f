// The software mixer in stream mode (deterministic: the caller renders):
// the limits of the opens, a sound heard from the mix position, pause and
// resume, gains rewriting the unheard part, Stop, a stray output header, a
// compressed sound whose size question is never answered; and the device
// modes here (waveOut on the mapper, DirectSound, the silent stream).
#include "tests/kovaragl/media/wave_fixture_data.h"
#include "tests/legacy/sound/sound_test_support.h"

#include <gtest/gtest.h>

#include <dsound.h>
#include <msacm.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <thread>

using namespace LegacySoundTest;

namespace {

const uint32_t kB = 8192; // 100 ms at 44100 Hz, rounded up to 4096s
// What a removed or re-gained mix may differ by from a fresh one.
const int kMixSlack = 4;

// A 44100 Hz stereo 16-bit ramp with its sound. The data is declared before the sound, so it is
// built first and destroyed last, and the sound never outlives the bytes it was given.
struct Played
{
    WAVEFORMATEX format = Pcm(2, 44100, 16);
    Bytes data;
    NWaveSound sound;

    Played(NWaveOutDevice *server, uint32_t frames) : data(Ramp16(frames, 2)), sound(server)
    {
        sound.SetData(&format, data.data(), static_cast<uint32_t>(data.size()));
    }
    int16_t At(uint32_t frame, uint32_t c) const
    {
        // Puts the sample together from its little-endian bytes: frame 3, channel 1 is sample 7,
        // bytes 14 and 15. The cast brings the sign back.
        return static_cast<int16_t>(data[(size_t(frame) * 2 + c) * 2] | data[(size_t(frame) * 2 + c) * 2 + 1] << 8);
    }
};

int16_t Out(const std::vector<int16_t> &out, uint32_t frame, uint32_t c)
{
    // The checked at() turns output that is too short into a failing test instead of a read past
    // the end.
    return out.at(size_t(frame) * 2 + c);
}

} // namespace

TEST(LegacyMixingServer, OpensWithinTheLimitsOnly)
{
    NStreamBuffer stream;
    NWaveMixingServer server;
    // 500 ms at 44100 Hz are 22050 samples, rounded up to six blocks of 4096.
    ASSERT_EQ(server.OpenStream(&stream, 500, 33, 44100, 2, 16), 0);
    EXPECT_EQ(server.GetBufferSamples(), 24576u);
    struct Case
    {
        // A null message marks the cases that must give the plain result 1; the others must give
        // their own text. The row with both values at 0xFFFFFFFF has a product far beyond 32 bits,
        // so a wrapped length must not let it through.
        uint32_t ms, rate, channels, bits;
        const char *message;
    } cases[] = {
        {500, 0, 2, 16, nullptr},
        {500, 999, 2, 16, nullptr},
        {500, 192001, 2, 16, nullptr},
        {0, 44100, 2, 16, nullptr},
        {10001, 44100, 2, 16, nullptr},
        {0xFFFFFFFF, 0xFFFFFFFF, 2, 16, nullptr},
        {500, 44100, 3, 16, NWaveMixingServer::BadChannelCountMessage()},
        {500, 44100, 2, 12, NWaveMixingServer::BadBitsMessage()},
    };
    for (const Case &c : cases)
    {
        const NSLResult r = server.OpenStream(&stream, c.ms, 33, c.rate, c.channels, c.bits);
        if (c.message == nullptr)
            EXPECT_EQ(r, 1) << c.ms << " ms at " << c.rate;
        else
            EXPECT_STREQ(nslGetResultText(r), c.message);
        // The server was open before the first case, so a refused open also ends the earlier
        // stream.
        EXPECT_FALSE(server.IsOpen());
    }
    // The smallest accepted values: a single sample, rounded up to one block of 4096. It also
    // shows that the server can be opened again after the refusals.
    EXPECT_EQ(server.OpenStream(&stream, 1, 1, 1000, 1, 8), 0);
    EXPECT_EQ(server.GetBufferSamples(), 4096u);
}

TEST(LegacyMixingServer, ASoundStartsAtTheMixPositionAndEnds)
{
    StreamMixer mixer;
    ASSERT_EQ(mixer.Open(), 0);
    ASSERT_EQ(mixer.server.GetBufferSamples(), kB);
    // The length is no multiple of the buffer, so the sound ends inside one: it starts at frame
    // 1000 and ends at frame 25676.
    Played played(&mixer.server, 3 * kB + 100);
    // A manual-reset event stays set once signalled, so the wait with a timeout of 0 further down
    // can test it after the fact.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Moves the mix position into the middle of the first buffer. A sound started now has to begin
    // at frame 1000 and not at a buffer edge.
    ASSERT_EQ(mixer.server.Render(1000), 0);
    ASSERT_EQ(played.sound.Play(false, event), 0);
    EXPECT_EQ(mixer.server.GetChannelCount(), 1u);
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(mixer.server.Render(kB), 0);
    const std::vector<int16_t> out = Samples16(mixer.Take());
    ASSERT_GE(out.size(), size_t(6) * kB * 2);
    for (uint32_t i = 0; i < 1000; ++i)
        ASSERT_EQ(Out(out, i, 0), 0) << i;
    // Source and output have the same format and the gains are 1, so the samples must match
    // exactly, without slack.
    for (uint32_t i = 0; i < 3 * kB + 100; ++i)
        for (uint32_t c = 0; c < 2; ++c)
            ASSERT_EQ(Out(out, 1000 + i, c), played.At(i, c)) << i;
    for (uint32_t i = 1000 + 3 * kB + 100; i < 6 * kB; ++i)
        ASSERT_EQ(Out(out, i, 1), 0) << i;
    // The end of the sound must show in three places: the sound's own state, the caller's event
    // and the channel given back to the mixer.
    EXPECT_FALSE(played.sound.IsPlaying());
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(mixer.server.GetChannelCount(), 0u);
    CloseHandle(event);
}

TEST(LegacyMixingServer, PauseAndResumeContinueExactlyAndThePositionHolds)
{
    StreamMixer mixer;
    ASSERT_EQ(mixer.Open(), 0);
    Played played(&mixer.server, 2 * kB);
    ASSERT_EQ(played.sound.Play(false, nullptr), 0);
    mixer.server.Render(3000);
    // Only 3000 frames of the 8192-frame buffer have been rendered. What was mixed ahead for the
    // rest has to be taken out again, and the position has to stop at what was rendered, not at
    // what was mixed.
    ASSERT_EQ(played.sound.Pause(), 0);
    const uint64_t held = mixer.server.GetPosition(&played.sound);
    EXPECT_EQ(held, 3000u);
    // Two pieces of 2500 frames pass during the pause, up to frame 8000 and thus still within the
    // first buffer. The position is read after each to show that it does not creep.
    mixer.server.Render(2500);
    EXPECT_EQ(mixer.server.GetPosition(&played.sound), held);
    mixer.server.Render(2500);
    EXPECT_EQ(mixer.server.GetPosition(&played.sound), held);
    ASSERT_EQ(played.sound.Resume(), 0);
    for (int i = 0; i < 4; ++i)
        mixer.server.Render(kB);
    const std::vector<int16_t> out = Samples16(mixer.Take());
    for (uint32_t i = 0; i < 3000; ++i)
        ASSERT_EQ(Out(out, i, 0), played.At(i, 0)) << i;
    // Taking the mixed samples out at a gain of 0 leaves a few steps (the
    // kernels' rounding of the negated gain; the MMX form drops two bits).
    for (uint32_t i = 3000; i < 8000; ++i)
        ASSERT_LE(std::abs(Out(out, i, 0)), kMixSlack) << i;
    // The sound continues with its frame 3000 at output frame 8000, so everything after the pause
    // is shifted by the 5000 paused frames.
    for (uint32_t i = 3000; i < 2 * kB; ++i)
        for (uint32_t c = 0; c < 2; ++c)
            ASSERT_LE(std::abs(Out(out, 5000 + i, c) - played.At(i, c)), kMixSlack) << i;
}

TEST(LegacyMixingServer, GainsRewriteOnlyTheUnheardPart)
{
    // Two mixers play the same ramp side by side. One gets the gains it already has, the other
    // gets new ones at the same position.
    StreamMixer plain;
    StreamMixer changed;
    ASSERT_EQ(plain.Open(), 0);
    ASSERT_EQ(changed.Open(), 0);
    Played a(&plain.server, 2 * kB);
    Played b(&changed.server, 2 * kB);
    ASSERT_EQ(a.sound.Play(false, nullptr), 0);
    ASSERT_EQ(b.sound.Play(false, nullptr), 0);
    plain.server.Render(3000);
    changed.server.Render(3000);
    // The same gains change nothing.
    ASSERT_EQ(a.sound.SetGains(1.0f, 1.0f), 0);
    // The change comes at frame 3000 of a buffer that is already mixed up to 8192, so the rest of
    // that buffer has to be mixed again.
    ASSERT_EQ(b.sound.SetGains(0.7f, 0.25f), 0);
    for (int i = 0; i < 3; ++i)
    {
        plain.server.Render(kB);
        changed.server.Render(kB);
    }
    const std::vector<int16_t> one = Samples16(plain.Take());
    const std::vector<int16_t> two = Samples16(changed.Take());
    for (uint32_t i = 0; i < 2 * kB; ++i)
    {
        // No slack here: removing the samples and mixing them back at the same gains could leave
        // rounding steps, so this path has to leave the mix alone.
        ASSERT_EQ(Out(one, i, 0), a.At(i, 0)) << i;
        // These frames had been rendered before the gains changed and must keep the old ones
        // exactly.
        if (i < 3000)
        {
            ASSERT_EQ(Out(two, i, 0), b.At(i, 0)) << i;
            continue;
        }
        // The fresh mix at the new gains (0.7 mixes as 0.6875).
        const int left = (((45056 >> 1) * b.At(i, 0)) >> 15);
        // The gains are 16.16 fixed point, halved before the product and shifted by 15 after it. A
        // sample of 1000 gives 22528 * 1000 >> 15 = 687 on the left and 8192 * 1000 >> 15 = 250 on
        // the right.
        const int right = (((16384 >> 1) * b.At(i, 1)) >> 15);
        ASSERT_LE(std::abs(Out(two, i, 0) - left), kMixSlack) << i;
        ASSERT_LE(std::abs(Out(two, i, 1) - right), kMixSlack) << i;
    }
}

TEST(LegacyMixingServer, StopRemovesWhatWasMixedAheadAndAStrayHeaderIsIgnored)
{
    StreamMixer mixer;
    ASSERT_EQ(mixer.Open(), 0);
    Played played(&mixer.server, 3 * kB);
    ASSERT_EQ(played.sound.Play(false, nullptr), 0);
    mixer.server.Render(3000);
    // A zeroed header that the server never handed out, followed by a null one. Neither may
    // disturb the sound that is playing.
    WAVEHDR stray;
    std::memset(&stray, 0, sizeof(stray));
    mixer.server.OnBufferDone(&stray);
    mixer.server.OnBufferDone(nullptr);
    ASSERT_EQ(played.sound.Stop(), 0);
    // Stop has to give back the channel and the sound's headers at once, without waiting for a
    // further render.
    EXPECT_EQ(mixer.server.GetChannelCount(), 0u);
    EXPECT_EQ(mixer.server.GetHeaderCount(), 0u);
    for (int i = 0; i < 2; ++i)
        mixer.server.Render(kB);
    const std::vector<int16_t> out = Samples16(mixer.Take());
    // 3000 + 2 * 8192 frames were rendered, but only whole buffers reach the stream. The last 3000
    // frames are still in the open buffer.
    ASSERT_EQ(out.size(), size_t(2) * kB * 2);
    for (uint32_t i = 0; i < 3000; ++i)
        ASSERT_EQ(Out(out, i, 0), played.At(i, 0)) << i;
    for (uint32_t i = 3000; i < 2 * kB; ++i)
        ASSERT_LE(std::abs(Out(out, i, 0)), kMixSlack) << i;
}

TEST(LegacyMixingServer, CreateBufferRefusesANullPointerAndAbsurdLengths)
{
    StreamMixer mixer;
    ASSERT_EQ(mixer.Open(), 0);
    NWaveStreamBuffer client;
    uint8_t byte = 0;
    EXPECT_EQ(mixer.server.CreateBuffer(&client, nullptr, 100), nullptr);
    // The length has its top bit set and is refused although the pointer is valid. One byte, the
    // smallest length tried, is accepted below.
    EXPECT_EQ(mixer.server.CreateBuffer(&client, &byte, 0x80000000u), nullptr);
    wavehdr_tag *header = mixer.server.CreateBuffer(&client, &byte, 1);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(mixer.server.DeleteBuffer(header), 0);
    // The first delete ends the header's life, so the second must be answered with an error text
    // and not treat the pointer as a live header.
    EXPECT_STREQ(nslGetResultText(mixer.server.DeleteBuffer(header)), NWaveMixingServer::BadHandleMessage());
}

namespace {

// IMA ADPCM of silence: 256-byte mono blocks of 505 samples.
struct ImaSound
{
    // WAVEFORMATEX is packed to 18 bytes, so the WORD follows it directly and forms the two extra
    // bytes that cbSize announces.
    struct Format
    {
        WAVEFORMATEX wfx;
        WORD samplesPerBlock;
    } format;
    Bytes data;

    // A block of 256 zero bytes has a 4-byte header that holds the first sample, then 252 bytes
    // with two codes each: 1 + 504 = 505 samples. Zero codes at step index 0 add nothing, so the
    // sound stays silent.
    explicit ImaSound(uint32_t blocks) : data(size_t(blocks) * 256, 0)
    {
        std::memset(&format, 0, sizeof(format));
        format.wfx.wFormatTag = WAVE_FORMAT_IMA_ADPCM;
        format.wfx.nChannels = 1;
        format.wfx.nSamplesPerSec = 22050;
        format.wfx.nBlockAlign = 256;
        format.wfx.wBitsPerSample = 4;
        // The average rate follows from the block: 22050 * 256 / 505 gives 11177 bytes per second,
        // rounded down.
        format.wfx.nAvgBytesPerSec = 22050 * 256 / 505;
        format.wfx.cbSize = 2;
        format.samplesPerBlock = 505;
    }
};

struct AcmCounter
{
    int destinationCalls = 0;
    bool refuse = false;
};

// Sits between the mixer and the ACM size query. Normally it passes the real result on and only
// counts the questions that start from a destination size.
long CountAcm(void *pContext, uint32_t, uint32_t *pnOut, uint32_t dwFlags, long nReal)
{
    auto *counter = static_cast<AcmCounter *>(pContext);
    if ((dwFlags & ACM_STREAMSIZEF_QUERYMASK) == ACM_STREAMSIZEF_DESTINATION)
    {
        ++counter->destinationCalls;
        if (counter->refuse)
        {
            *pnOut = 0;
            // 0 is the ACM's success code, so the caller sees an answered question with a size of
            // zero, not an error it could act on.
            return 0;
        }
    }
    return nReal;
}

} // namespace

TEST(LegacyMixingServer, ACompressedSoundPlaysAndAnUnansweredSizeQuestionStopsTheTick)
{
    ImaSound ima(8);
    AcmCounter counter;
    // The filter is static and serves every server. It points at a local counter, so it must be
    // removed before this test returns.
    NWaveMixingServer::SetAcmSizeFilter(CountAcm, &counter);
    {
        StreamMixer mixer;
        ASSERT_EQ(mixer.Open(), 0);
        NWaveSound sound(&mixer.server);
        ASSERT_EQ(sound.SetData(&ima.format.wfx, ima.data.data(), static_cast<uint32_t>(ima.data.size())), 0);
        ASSERT_EQ(sound.BytesToSamples(256), 505u);
        ASSERT_EQ(sound.Play(false, nullptr), 0);
        // Eight blocks are 4040 samples at 22050 Hz, about 8080 frames at 44100 Hz. Four renders
        // of 8192 leave ample room for the sound to end.
        for (int i = 0; i < 4; ++i)
            mixer.server.Render(kB);
        EXPECT_GT(counter.destinationCalls, 0);
        EXPECT_FALSE(sound.IsPlaying());
    }
    // Resets the counter in place, because the filter still holds its address.
    counter = AcmCounter();
    counter.refuse = true;
    {
        StreamMixer mixer;
        ASSERT_EQ(mixer.Open(), 0);
        NWaveSound sound(&mixer.server);
        sound.SetData(&ima.format.wfx, ima.data.data(), static_cast<uint32_t>(ima.data.size()));
        ASSERT_EQ(sound.Play(false, nullptr), 0);
        mixer.server.Render(kB);
        // Each request doubles up to 2^30 and then gives up for the tick.
        EXPECT_GT(counter.destinationCalls, 0);
        EXPECT_LE(counter.destinationCalls, 200);
        // With no size to work with nothing could be converted, so the sound has not advanced to
        // its end. It must still be possible to stop it.
        EXPECT_TRUE(sound.IsPlaying());
        EXPECT_EQ(sound.Stop(), 0);
    }
    NWaveMixingServer::SetAcmSizeFilter(nullptr, nullptr);
}

TEST(LegacyWaveSound, ACompressedSoundComesInOnePiecePerPass)
{
    ImaSound ima(4);
    RecordingServer server;
    NWaveSound sound(&server);
    ASSERT_EQ(sound.SetData(&ima.format.wfx, ima.data.data(), static_cast<uint32_t>(ima.data.size())), 0);
    ASSERT_EQ(sound.BytesToSamples(1024), 4 * 505u);
    // Play fetches the first buffer and each GetNextBuffer call another one. All three must be the
    // whole 1024 bytes: compressed data is not cut into smaller pieces, and the sound starts over
    // after each pass.
    ASSERT_EQ(sound.Play(0, true, nullptr), 0);
    ASSERT_NE(sound.GetNextBuffer(&server), nullptr);
    ASSERT_NE(sound.GetNextBuffer(&server), nullptr);
    EXPECT_EQ(server.m_lengths, (std::vector<uint32_t>{1024, 1024, 1024}));
}

TEST(LegacyMixingServer, SilentModeConsumesItsStream)
{
    NWaveMixingServer server;
    ASSERT_EQ(server.OpenSilent(100, 33, 22050, 1, 8), 0);
    // The sound is 44100 Hz stereo 16-bit while the server runs at 22050 Hz mono 8-bit, so playing
    // it needs a conversion in each respect.
    Played played(&server, 2000);
    ASSERT_EQ(played.sound.Play(false, nullptr), 0);
    // Nothing is rendered by hand in this mode, so the test polls until the total moves. The 60 s
    // limit only ends the wait; the check after the loop decides.
    for (const ULONGLONG nDeadline = ::GetTickCount64() + 60000;
         server.GetTotalSamples() == 0 && ::GetTickCount64() < nDeadline;)
        ::Sleep(20);
    EXPECT_GT(server.GetTotalSamples(), 0u);
    EXPECT_EQ(server.Close(), 0);
    EXPECT_FALSE(server.IsOpen());
}

TEST(LegacyMixingServer, VolumeAndPanOfTheDirectSoundChannels)
{
    struct Row
    {
        // DirectSound counts in hundredths of a decibel. The volume comes from the louder side and
        // the pan is right minus left: gains 0.5 and 1.0 give volume 0 and pan 602, swapped they
        // give -602. Two sides that are both practically silent give pan 0.
        double left, right;
        long volume, pan;
    } rows[] = {
        {1.0, 1.0, 0, 0},      {0.5, 0.5, -602, 0},   {1.0, 0.5, 0, -602},    {0.5, 1.0, 0, 602},
        {0.0, 0.0, -10000, 0}, {1.0, 0.0, 0, -10000}, {1e-8, 0.0, -10000, 0}, {0.1, 1.0, 0, 2000},
    };
    for (const Row &row : rows)
    {
        long volume = 1;
        long pan = 1;
        NWaveMixingServer::ComputeVolumeAndPan(row.left, row.right, &volume, &pan);
        const double louder = std::max(row.left, row.right);
        // The logarithm has no value at 0, so gains below 1e-6 take the lowest volume directly.
        // Otherwise the cast cuts toward zero: 2000 * log10(0.5) = -602.06 becomes -602.
        const long expectedVolume = louder < 1e-6 ? -10000 : long(std::max(2000 * std::log10(louder), -10000.0));
        EXPECT_EQ(volume, expectedVolume) << row.left << " " << row.right;
        EXPECT_NEAR(volume, row.volume, 1);
        EXPECT_NEAR(pan, row.pan, 1) << row.left << " " << row.right;
    }
}

TEST(LegacyMixingServer, DeviceModesOpenPlayAndClose)
{
    {
        NWaveMixingServer server;
        const NSLResult r = server.OpenWaveOut(200, 33, 44100, 2, 16);
        if (r != 0)
            GTEST_SKIP() << "no wave-out device: " << nslGetResultText(r);
        ASSERT_NE(server.GetOutputHeader(0), nullptr);
        Played played(&server, 4000);
        ASSERT_EQ(played.sound.Play(false, nullptr), 0);
        // The device returns output buffers: the total advances (bounded
        // wait; the null device runs faster than real time).
        for (const ULONGLONG nDeadline = ::GetTickCount64() + 60000;
             server.GetTotalSamples() == 0 && ::GetTickCount64() < nDeadline;)
            ::Sleep(20);
        // The total moves only when the device hands buffers back, so this shows that the output
        // loop runs, not merely that the open worked.
        EXPECT_GT(server.GetTotalSamples(), 0u);
        EXPECT_EQ(server.PauseDevice(), 0);
        EXPECT_EQ(server.RestartDevice(), 0);
        ::Sleep(100);
        EXPECT_EQ(server.Close(), 0);
        EXPECT_FALSE(server.IsOpen());
    }
    {
        NWaveMixingServer server;
        const NSLResult r = server.OpenDirectSound(200, 33, 44100, 2, 16);
        // DirectSound opens here on ALSA's null device (the test runner's
        // set-up); elsewhere the mode is only opened and closed.
        if (r != 0)
            std::printf("DirectSound did not open: %s\n", nslGetResultText(r));
        if (r == 0)
        {
            EXPECT_NE(server.GetDirectSound(), nullptr);
            EXPECT_NE(server.GetPrimaryBuffer(), nullptr);
            Played played(&server, 4000);
            ASSERT_EQ(played.sound.Play(false, nullptr), 0);
            EXPECT_EQ(server.GetChannelCount(), 1u);
            // In this mode playing creates a channel with a DirectSound buffer of its own. The
            // test reads the settings back from that buffer, not from the mixer's fields.
            ASSERT_NE(played.sound.m_pChannel, nullptr);
            auto *buffer = static_cast<IDirectSoundBuffer *>(played.sound.m_pChannel->m_pDSBuffer);
            ASSERT_NE(buffer, nullptr);
            const float table[][2] = {{0.5f, 1.0f}, {1.0f, 0.25f}, {0.1f, 0.1f}, {0.0f, 0.0f}};
            for (const auto &gains : table)
            {
                ASSERT_EQ(played.sound.SetGains(gains[0], gains[1]), 0);
                long volume = 0;
                long pan = 0;
                NWaveMixingServer::ComputeVolumeAndPan(gains[0], gains[1], &volume, &pan);
                const double louder = std::max(gains[0], gains[1]);
                // The float gain is widened to double just as in the call above, so both sides cut
                // alike. 0.1f lies slightly above 0.1 and gives -1999, not -2000.
                EXPECT_EQ(volume, louder < 1e-6 ? -10000 : long(2000 * std::log10(louder)));
                // A DirectSound volume is never above 0, so the start value 1 would show a
                // GetVolume that wrote nothing.
                LONG applied = 1;
                ASSERT_EQ(buffer->GetVolume(&applied), DS_OK);
                EXPECT_EQ(applied, volume) << gains[0] << " " << gains[1];
                ASSERT_EQ(buffer->GetPan(&applied), DS_OK);
                EXPECT_EQ(applied, pan) << gains[0] << " " << gains[1];
            }
            EXPECT_EQ(played.sound.Stop(), 0);
        }
        EXPECT_EQ(server.Close(), 0);
    }
}

TEST(LegacyMixingServer, WithoutCallbackTheTimerPollsTheOutputHeaders)
{
    // The setting is static and would carry over to later opens. It is put back directly after
    // this open, before the test can leave early.
    NWaveOutDevice::SetFirstOpenAttempt(2);
    NWaveMixingServer server;
    const NSLResult r = server.OpenWaveOut(100, 20, 22050, 1, 16);
    NWaveOutDevice::SetFirstOpenAttempt(0);
    if (r != 0)
        GTEST_SKIP() << "no wave-out device: " << nslGetResultText(r);
    // Two full buffers must have been consumed, since the switch to polling depends on both output
    // headers coming back.
    for (const ULONGLONG nDeadline = ::GetTickCount64() + 60000;
         server.GetTotalSamples() < 2 * server.GetBufferSamples() && ::GetTickCount64() < nDeadline;)
        ::Sleep(20);
    // Both headers came back done before any message: polling mode.
    EXPECT_EQ(server.GetTimerState(), -1);
    EXPECT_GE(server.GetTotalSamples(), 2u * server.GetBufferSamples());
    EXPECT_EQ(server.Close(), 0);
}

TEST(LegacyWaveOutDevice, CopiesFormatsClampsVolumesAndIgnoresDeletedHeaders)
{
    NWaveOutDevice device;
    WAVEFORMATEX format = Pcm(2, 44100, 16);
    // PCM has no extra format bytes, so the device must clear this stray count in its own copy and
    // not rely on what the caller left there.
    format.cbSize = 0x1234;
    const NSLResult r = device.Open(&format);
    if (r != 0)
        GTEST_SKIP() << "no wave-out device: " << nslGetResultText(r);
    EXPECT_EQ(device.GetFormat()->cbSize, 0);

    // Hands out its one prepared header and then null, so the chain of buffers ends by itself. The
    // counters show how often the device asked and reported.
    struct Client : NWaveStreamBuffer
    {
        wavehdr_tag *next = nullptr;
        int nextCalls = 0;
        int doneCalls = 0;
        wavehdr_tag *GetNextBuffer(NWaveOutDevice *) override
        {
            ++nextCalls;
            wavehdr_tag *h = next;
            next = nullptr;
            return h;
        }
        void OnBufferDone(wavehdr_tag *, void *, uint32_t) override { ++doneCalls; }
    } client;
    // 4410 frames of 4 bytes are 100 ms at 44100 Hz.
    Bytes silence(4410 * 4, 0);
    wavehdr_tag *first = device.CreateBuffer(&client, silence.data(), static_cast<uint32_t>(silence.size()));
    client.next = device.CreateBuffer(&client, silence.data(), static_cast<uint32_t>(silence.size()));
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(device.Write(&client, first), 0);
    // Write fetches the follow-up buffer itself, before it returns, so the second header is
    // already gone from the client here.
    EXPECT_EQ(client.nextCalls, 1);
    EXPECT_EQ(client.next, nullptr);
    EXPECT_EQ(device.Stop(&client), 0);

    wavehdr_tag *gone = device.CreateBuffer(&client, silence.data(), 4);
    ASSERT_EQ(device.DeleteBuffer(gone), 0);
    const int before = client.doneCalls;
    // Plays the part of a completion that arrives late, for a header deleted in the meantime. The
    // direct call is made with the device's lock held, and the client must not hear of it.
    device.Lock();
    device.OnBufferDone(gone);
    device.Unlock();
    EXPECT_EQ(client.doneCalls, before);
    EXPECT_STREQ(nslGetResultText(device.DeleteBuffer(gone)), NWaveOutDevice::BadBufferMessage());

    // The first value needs more than 16 bits and must be cut to 0xFFFF; the second is in range
    // and stays as it is.
    const uint32_t volume[2] = {0x12345, 0x100};
    NWaveOutDevice empty;
    ASSERT_EQ(empty.Open(&format), 0);
    ASSERT_EQ(empty.SetVolume(volume), 0);
    int32_t stored[2] = {0, 0};
    empty.GetVolume(stored);
    EXPECT_EQ(stored[0], 0xFFFF);
    EXPECT_EQ(stored[1], 0x100);
    DWORD applied = 0;
    // waveOutGetVolume puts the left volume in the low word and the right in the high word.
    ASSERT_EQ(waveOutGetVolume(static_cast<HWAVEOUT>(empty.GetHandle()), &applied), 0u);
    // The device keeps volumes at its own precision (a step off at most).
    EXPECT_EQ(applied & 0xFFFF, 0xFFFFu);
    EXPECT_NEAR(double(applied >> 16), double(0x100), 2.0);

    // The master volume times the client's gains, limited to 0xFFFF.
    const uint32_t half[2] = {0x8000, 0x8000};
    empty.SetVolume(half);
    NWaveStreamBuffer loud;
    const float gains[2] = {2.5f, 0.5f};
    ASSERT_EQ(empty.SetChannelVolume(&loud, gains), 0);
    // The client keeps the full gain of 2.5. Only the product is limited: 0x8000 * 2.5 = 0x14000
    // becomes 0xFFFF, while 0x8000 * 0.5 = 0x4000 fits.
    EXPECT_FLOAT_EQ(loud.m_fGainLeft, 2.5f);
    ASSERT_EQ(waveOutGetVolume(static_cast<HWAVEOUT>(empty.GetHandle()), &applied), 0u);
    EXPECT_EQ(applied & 0xFFFF, 0xFFFFu);
    EXPECT_NEAR(double(applied >> 16), double(0x4000), 2.0);
    EXPECT_EQ(device.Close(), 0);
    // After Close the device must refuse with its own text even for a header that it accepted
    // earlier.
    EXPECT_STREQ(nslGetResultText(device.Write(&client, first)), NWaveOutDevice::NotOpenMessage());
}

namespace {

// A client that blocks inside its completion until released, or closes the
// device from there.
struct GatedClient : NWaveStreamBuffer
{
    NWaveOutDevice *device = nullptr;
    // All three events are manual-reset, so it does not matter whether the waiting or the
    // signalling thread comes first.
    HANDLE inside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool closeFromCallback = false;
    ~GatedClient() override
    {
        CloseHandle(inside);
        CloseHandle(gate);
        CloseHandle(closed);
    }
    void OnBufferDone(wavehdr_tag *, void *, uint32_t) override
    {
        // Signalled before anything else, so that the test knows the device thread is inside the
        // callback when it goes on.
        SetEvent(inside);
        if (closeFromCallback)
        {
            device->Close();
            // Reached only if Close returns on the device's own thread; a Close that waited for
            // that thread would wait for itself.
            SetEvent(closed);
            return;
        }
        // The wait is limited, so a failing test cannot hold the device thread for good.
        WaitForSingleObject(gate, 20000);
    }
};

} // namespace

TEST(LegacyWaveOutDevice, CloseWaitsForAClientInsideItsCallbackAndWorksFromThere)
{
    WAVEFORMATEX format = Pcm(1, 22050, 16);
    Bytes silence(2048, 0);
    {
        NWaveOutDevice device;
        if (device.Open(&format) != 0)
            GTEST_SKIP() << "no wave-out device";
        GatedClient client;
        wavehdr_tag *header = device.CreateBuffer(&client, silence.data(), static_cast<uint32_t>(silence.size()));
        ASSERT_NE(header, nullptr);
        // Posting the completion message directly makes the device thread enter the client's
        // callback without any buffer having been played.
        PostThreadMessageW(device.GetThreadId(), NWaveOutDevice::kBufferDoneMessage, reinterpret_cast<WPARAM>(header),
                           0);
        // Close may start only once the callback is running, or the test would not catch the
        // overlap it is about.
        ASSERT_EQ(WaitForSingleObject(client.inside, 10000), WAIT_OBJECT_0);
        std::atomic<bool> returned{false};
        // Close is expected to block, so it runs on a thread of its own while the test watches the
        // flag, which is atomic because both threads use it.
        std::thread closer([&] {
            device.Close();
            returned = true;
        });
        // Past the old 3000 ms limit the client is still inside: Close must
        // not have freed the device under it.
        ::Sleep(3200);
        EXPECT_FALSE(returned.load());
        // Opening the gate lets the callback return, and only then can Close finish. The join
        // comes before the last checks so that they see its result.
        SetEvent(client.gate);
        closer.join();
        EXPECT_TRUE(returned.load());
        EXPECT_FALSE(device.IsOpen());
    }
    {
        NWaveOutDevice device;
        ASSERT_EQ(device.Open(&format), 0);
        GatedClient client;
        client.device = &device;
        client.closeFromCallback = true;
        wavehdr_tag *header = device.CreateBuffer(&client, silence.data(), static_cast<uint32_t>(silence.size()));
        ASSERT_NE(header, nullptr);
        // The handle is taken while the thread is certain to exist. After it has ended, its id
        // could no longer be opened.
        HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, device.GetThreadId());
        ASSERT_NE(thread, nullptr);
        PostThreadMessageW(device.GetThreadId(), NWaveOutDevice::kBufferDoneMessage, reinterpret_cast<WPARAM>(header),
                           0);
        // Closing on the callback thread only asks its loop to end; the
        // thread then ends by itself.
        ASSERT_EQ(WaitForSingleObject(client.closed, 10000), WAIT_OBJECT_0);
        // A thread handle becomes signalled when the thread ends, so this shows that the loop
        // really left after the callback returned.
        EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
        CloseHandle(thread);
        EXPECT_FALSE(device.IsOpen());
    }
}

// The system's ACM decodes IMA ADPCM by the format's reference algorithm
// (sums of shifted steps), which ffmpeg replaces by a rounded product: the
// IMA fixture is held to the reference decoding, MS ADPCM to ffmpeg's.
TEST(LegacyMixingServer, CompressedFixturesMixAsTheirDecodersGiveThem)
{
    // samples counts the 16-bit values over all channels, so the stereo fixture has half as many
    // frames.
    struct Fixture
    {
        const char *name;
        const uint8_t *file;
        size_t bytes;
        const int16_t *pcm;
        size_t samples;
        uint32_t channels;
    } fixtures[] = {
        {"IMA ADPCM stereo", wave_fixture::kImaAdpcmStereo, sizeof(wave_fixture::kImaAdpcmStereo),
         wave_fixture::kImaAdpcmStereoReferencePcm, std::size(wave_fixture::kImaAdpcmStereoReferencePcm), 2},
        {"MS ADPCM mono", wave_fixture::kMsAdpcmMono, sizeof(wave_fixture::kMsAdpcmMono), wave_fixture::kMsAdpcmMonoPcm,
         std::size(wave_fixture::kMsAdpcmMonoPcm), 1},
    };
    for (const Fixture &f : fixtures)
    {
        SCOPED_TRACE(f.name);
        Bytes file(f.file, f.file + f.bytes);
        NMemoryFile source;
        source.Attach(file.data(), static_cast<uint32_t>(file.size()));
        // 22050 Hz 16-bit stereo output at unit gains: the decoded samples
        // pass unchanged (mono doubled).
        StreamMixer mixer;
        // The output rate matches the fixtures, so no rate conversion blurs the comparison with
        // the decoded samples.
        ASSERT_EQ(mixer.Open(22050, 2, 16), 0);
        NWaveSound sound(&mixer.server);
        ASSERT_EQ(sound.LoadWaveFile(&source), 0);
        // Makes sure that the sound is still compressed at this point and that the mixer's
        // decoding is what gets tested.
        ASSERT_NE(sound.GetFormat()->wFormatTag, WAVE_FORMAT_PCM);
        ASSERT_EQ(sound.Play(false, nullptr), 0);
        // Ends as soon as the sound is over, and after eight buffers at the latest, so a sound
        // that never ends fails the check below instead of hanging.
        for (int i = 0; i < 8 && sound.IsPlaying(); ++i)
            mixer.server.Render(mixer.server.GetBufferSamples());
        EXPECT_FALSE(sound.IsPlaying());
        const std::vector<int16_t> out = Samples16(mixer.Take());
        const size_t frames = f.samples / f.channels;
        // Guards the comparison loop, which indexes the output without a check of its own.
        ASSERT_GE(out.size() / 2, frames);
        int worst = 0;
        for (size_t i = 0; i < frames; ++i)
            for (uint32_t c = 0; c < 2; ++c)
                worst = std::max(worst, std::abs(out[2 * i + c] - f.pcm[i * f.channels + (f.channels == 2 ? c : 0)]));
        // One step of difference is allowed for rounding on the way through the mixer.
        EXPECT_LE(worst, 1);
        // Past the last decoded frame there must be silence; padding from the last compressed
        // block would show here.
        for (size_t i = frames; i < out.size() / 2; ++i)
            ASSERT_EQ(out[2 * i], 0) << i;
    }
}
