// The Core Audio recorder's conversion and resampling through its feeding
// seam, the wave-in recorder over watched wave-in functions, and both over
// the machine's own capture devices where it has any.
#include "win32/kovaragl/kgl_media_win32.h"
#include "win32/kovaragl/kgl_win32mm_sound_recorder.h"
#include "win32/kovaragl/kgl_win_core_audio_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// The tag is PCM in each case. A device format of 32 bits is fed as float samples in the tests
// below, while asked formats have 8 or 16 bits.
KGLSoundFormat Format(uint32_t frequency, uint32_t channels, uint32_t bits)
{
    return {KGLSoundFormat::formatPCM, frequency, channels, bits};
}

// Passes the samples on as bytes, so the element type must match the device format given to
// OpenFed: float for 32 bits, int16_t for 16, uint8_t for 8 and for packed 24.
template <class T> void Feed(KGLWinCoreAudioRecorder &recorder, const std::vector<T> &samples)
{
    recorder.FeedDeviceBytes(samples.data(), static_cast<uint32_t>(samples.size() * sizeof(T)));
}

// Asks for nSamples and cuts the result to what was delivered; Read counts in bytes. The 0x5A5A
// filling makes a sample that was counted but not written show up.
std::vector<int16_t> Read16(KGLWinCoreAudioRecorder &recorder, uint32_t nSamples)
{
    std::vector<int16_t> out(nSamples, 0x5A5A);
    uint32_t n = recorder.Read(out.data(), nSamples * 2);
    out.resize(n / 2);
    return out;
}

} // namespace

TEST(CoreAudioRecorderFed, FloatSamplesAreScaledRoundedAndClamped)
{
    KGLWinCoreAudioRecorder recorder;
    KGLSoundFormat asked = Format(48000, 2, 16);
    ASSERT_EQ(recorder.OpenFed(Format(48000, 2, 32), &asked), 0);
    // One device frame at a time: a single frame is delivered as it is.
    const struct
    {
        float left, right;
        int16_t outLeft, outRight;
    } cases[] = {{1.0f, -1.0f, 32767, -32768},
                 {2.0f, -2.0f, 32767, -32768},
                 {0.5f, 0.25f, 16384, 8192},
                 {1.0f / 65536, -1.5f / 32768, 0, -2}};
    for (const auto &c : cases)
    {
        Feed(recorder, std::vector<float>{c.left, c.right});
        // Eight samples are asked for and only the two of the single frame come back; the queue is
        // empty again for the next case.
        EXPECT_EQ(Read16(recorder, 8), (std::vector<int16_t>{c.outLeft, c.outRight})) << c.left;
    }
}

TEST(CoreAudioRecorderFed, ReadBeforeAnyDataLeavesTheCounters)
{
    KGLWinCoreAudioRecorder recorder;
    int16_t buffer[8] = {};
    EXPECT_EQ(recorder.Read(buffer, sizeof buffer), 0u); // not open
    KGLSoundFormat asked = Format(22050, 2, 16);
    ASSERT_EQ(recorder.OpenFed(Format(48000, 2, 32), &asked), 0);
    // Open but not fed: nothing is delivered, and the two frame counters stay at 0, so an early
    // Read cannot upset the ratio of the two.
    EXPECT_EQ(recorder.Read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(recorder.GetDeviceFramesConsumed(), 0u);
    EXPECT_EQ(recorder.GetOutputFramesProduced(), 0u);
    // This recorder has no volume control and says so with 1, while PrepareStream succeeds
    // although nothing has been prepared.
    EXPECT_EQ(recorder.GetVolume(nullptr, 0), 1);
    EXPECT_EQ(recorder.SetVolume(nullptr, 0), 1);
    EXPECT_EQ(recorder.PrepareStream(0), 0);
}

TEST(CoreAudioRecorderFed, FortyEightThousandDeviceFramesGiveTwentyTwoThousandFiftyOutputFrames)
{
    KGLWinCoreAudioRecorder recorder;
    KGLSoundFormat asked = Format(22050, 1, 16);
    ASSERT_EQ(recorder.OpenFed(Format(48000, 2, 32), &asked), 0);
    // A 441 Hz tone in 32-bit float, fed in uneven packets and read in
    // buffers of 1000 frames.
    std::vector<float> tone(48000 * 2);
    // Both channels carry the same tone, so a mono output has one value to take, whichever channel
    // it uses.
    for (size_t i = 0; i < 48000; ++i)
        tone[2 * i] = tone[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * 3.14159265358979 * 441 * i / 48000.0));
    uint64_t nOutputFrames = 0;
    size_t nFed = 0;
    std::vector<int16_t> buffer(1000);
    // Packets of 480 and 333 frames take turns. After 59 pairs, 47967 frames, only 33 are left and
    // the last packet is cut to them.
    for (size_t nPacket = 480; nFed < 48000; nPacket = nPacket == 480 ? 333 : 480)
    {
        size_t n = std::min(nPacket, 48000 - nFed);
        // A device frame is two floats, so 8 bytes.
        recorder.FeedDeviceBytes(&tone[2 * nFed], static_cast<uint32_t>(n * 8));
        nFed += n;
        // 2000 bytes are room for 1000 mono frames of 2 bytes, more than one packet gives.
        // Dividing the returned bytes by 2 gives frames.
        nOutputFrames += recorder.Read(buffer.data(), 2000) / 2;
    }
    // Further reads take out what the recorder still holds after the last packet; once it is empty
    // they add 0.
    for (int i = 0; i < 100; ++i)
        nOutputFrames += recorder.Read(buffer.data(), 2000) / 2;
    // One second in must be exactly one second out. Rounding each read by itself would lose or add
    // frames, and the error would grow over the many uneven packets.
    EXPECT_EQ(nOutputFrames, 22050u);
    EXPECT_EQ(recorder.GetDeviceFramesConsumed(), 48000u);
    EXPECT_EQ(recorder.GetOutputFramesProduced(), 22050u);
}

TEST(CoreAudioRecorderFed, ResamplingFollowsTheFixedPointRule)
{
    // Four frames onto two: positions 0 and 1.5, the half-way value taken
    // from the neighbours.
    {
        KGLWinCoreAudioRecorder recorder;
        KGLSoundFormat asked = Format(2, 1, 16);
        // The positions fit a step of (device frames - 1) / output frames, here 3 / 2. The second
        // output frame lies between 100 and 200: 100 + (100 * 128 >> 8) is 150.
        ASSERT_EQ(recorder.OpenFed(Format(4, 1, 16), &asked), 0);
        Feed(recorder, std::vector<int16_t>{0, 100, 200, 300});
        EXPECT_EQ(Read16(recorder, 8), (std::vector<int16_t>{0, 150}));
    }
    // Two frames onto two: position 0.5, a negative step shifted
    // arithmetically (-101 * 128 >> 8 is -51, not -50).
    {
        KGLWinCoreAudioRecorder recorder;
        KGLSoundFormat asked = Format(8, 1, 16);
        // Equal rates, and still the step is (2 - 1) / 2, so the second output frame is not the
        // second device frame but the value half-way to it.
        ASSERT_EQ(recorder.OpenFed(Format(8, 1, 16), &asked), 0);
        Feed(recorder, std::vector<int16_t>{0, -101});
        EXPECT_EQ(Read16(recorder, 8), (std::vector<int16_t>{0, -51}));
    }
    // A single frame asked at twice the rate is repeated; 8-bit device
    // samples and 8-bit output are biased.
    {
        KGLWinCoreAudioRecorder recorder;
        KGLSoundFormat asked = Format(44100, 1, 8);
        ASSERT_EQ(recorder.OpenFed(Format(22050, 1, 8), &asked), 0);
        Feed(recorder, std::vector<uint8_t>{0x20});
        uint8_t out[4] = {};
        // Two of the four bytes asked for: one device frame at 22050 Hz gives two output frames at
        // 44100 Hz.
        ASSERT_EQ(recorder.Read(out, 4), 2u);
        // 0x20 is 96 below the resting value 0x80. The sample must come back with the bias
        // unchanged and not be taken for a signed byte.
        EXPECT_EQ(out[0], 0x20);
        EXPECT_EQ(out[1], 0x20);
    }
}

TEST(CoreAudioRecorderFed, ChannelsBeyondTheDevicesRepeatItsLastChannel)
{
    // A mono device recorded as stereo: both output channels take the one
    // device channel, never the next frame's sample.
    KGLWinCoreAudioRecorder recorder;
    KGLSoundFormat asked = Format(1, 2, 16);
    // Two device frames at 2 Hz make one output frame at 1 Hz, taken at position 0. The -4321 is
    // there to be noticed if the right channel were read from the next sample.
    ASSERT_EQ(recorder.OpenFed(Format(2, 1, 16), &asked), 0);
    Feed(recorder, std::vector<int16_t>{1234, -4321});
    EXPECT_EQ(Read16(recorder, 8), (std::vector<int16_t>{1234, 1234}));
    // A stereo device recorded as four channels: channels 2 and 3 repeat
    // the right one (24-bit samples keep their upper two bytes).
    KGLSoundFormat four = Format(48000, 4, 16);
    // The same recorder is opened again with other formats without a Close; nothing of the mono
    // recording may be left in its queue.
    ASSERT_EQ(recorder.OpenFed(Format(48000, 2, 24), &four), 0);
    // One frame of two 3-byte samples, low byte first: 0x332211 keeps 0x3322 and 0x665544 keeps
    // 0x6655.
    Feed(recorder, std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    EXPECT_EQ(Read16(recorder, 8), (std::vector<int16_t>{0x3322, 0x6655, 0x6655, 0x6655}));
}

TEST(CoreAudioRecorderFed, OpenRefusesFormatsItCouldNotDeliver)
{
    // 32 bits are accepted as a device format but not as the asked one. The list also has a rate
    // of 0, no channels, and the sample sizes 24 and 1.
    const KGLSoundFormat refused[] = {Format(0, 2, 16), Format(22050, 0, 16), Format(22050, 2, 24),
                                      Format(22050, 2, 32), Format(22050, 2, 1)};
    for (const KGLSoundFormat &format : refused)
    {
        KGLWinCoreAudioRecorder recorder;
        // The device side is a good one, so only the asked format can be the cause. The seam and
        // the real Open must refuse alike, and Start afterwards finds nothing opened.
        EXPECT_EQ(recorder.OpenFed(Format(48000, 2, 32), &format), 1)
            << format.frequency << " " << format.channels << " " << format.bitsPerSample;
        EXPECT_EQ(recorder.Open(0, &format), 1);
        EXPECT_EQ(recorder.Start(0, 0), 1);
    }
}

namespace {

// Wave-in functions over no device: buffers queue in a list that waveInReset
// hands back through the notification; a queued header cannot be unprepared.
struct FakeWaveIn
{
    // Names of the open, close, unprepare, start, stop and reset calls in order; the remaining
    // functions are not noted.
    std::vector<std::string> calls;
    // Headers the recorder has handed over and not yet got back, oldest first.
    std::vector<WAVEHDR *> queued;
    // Kept from the open call so that a reset can notify the recorder as the system would.
    DWORD_PTR callback = 0, instance = 0;
    bool opened = false;
    // Set: the first reset is followed by a late hand-back of a returned
    // half, as the recorder's thread does when it took the half just
    // before the stop.
    bool lateHandBack = false;
} *g_pWaveIn = nullptr;

// Just a value to hand through: the fakes do not look at it, and only the reset passes it on to
// the notification.
const HWAVEIN kFakeHandle = reinterpret_cast<HWAVEIN>(0x1234);

UINT WINAPI FakeGetNumDevs()
{
    return 1;
}
MMRESULT WINAPI FakeGetDevCaps(UINT_PTR, LPWAVEINCAPSA pCaps, UINT)
{
    std::strcpy(pCaps->szPname, "Fake in");
    return MMSYSERR_NOERROR;
}
MMRESULT WINAPI FakeOpen(LPHWAVEIN phWaveIn, UINT, LPCWAVEFORMATEX, DWORD_PTR callback, DWORD_PTR instance, DWORD)
{
    g_pWaveIn->calls.push_back("open");
    g_pWaveIn->callback = callback;
    g_pWaveIn->instance = instance;
    *phWaveIn = kFakeHandle;
    return MMSYSERR_NOERROR;
}
// As with the real function, closing fails while buffers are queued, so a recorder that closes too
// early gets an error.
MMRESULT WINAPI FakeClose(HWAVEIN)
{
    g_pWaveIn->calls.push_back("close");
    return g_pWaveIn->queued.empty() ? MMSYSERR_NOERROR : WAVERR_STILLPLAYING;
}
// A buffer without length is refused, so a recorder that was never given a half size cannot get as
// far as recording.
MMRESULT WINAPI FakePrepare(HWAVEIN, LPWAVEHDR pHeader, UINT)
{
    if (pHeader->dwBufferLength == 0)
        return MMSYSERR_INVALPARAM;
    pHeader->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}
// Refuses a header that is still queued. The recorder must get its halves back by a reset before
// it unprepares them.
MMRESULT WINAPI FakeUnprepare(HWAVEIN, LPWAVEHDR pHeader, UINT)
{
    g_pWaveIn->calls.push_back("unprepare");
    for (WAVEHDR *p : g_pWaveIn->queued)
        if (p == pHeader)
            return WAVERR_STILLPLAYING;
    pHeader->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}
MMRESULT WINAPI FakeAddBuffer(HWAVEIN, LPWAVEHDR pHeader, UINT)
{
    g_pWaveIn->queued.push_back(pHeader);
    return MMSYSERR_NOERROR;
}
MMRESULT WINAPI FakeStart(HWAVEIN)
{
    g_pWaveIn->calls.push_back("start");
    return MMSYSERR_NOERROR;
}
MMRESULT WINAPI FakeStop(HWAVEIN)
{
    g_pWaveIn->calls.push_back("stop");
    return MMSYSERR_NOERROR;
}
// Hands back the queued headers one by one, calling the notification directly and on the same
// thread, so the recorder is called while it is still inside its own reset call.
MMRESULT WINAPI FakeReset(HWAVEIN hWaveIn)
{
    g_pWaveIn->calls.push_back("reset");
    std::vector<WAVEHDR *> returned;
    // The queue is emptied before the notifications, so a buffer added again from inside one goes
    // into the new queue and does not disturb the loop.
    returned.swap(g_pWaveIn->queued);
    auto notify =
        reinterpret_cast<void(CALLBACK *)(HWAVEIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR)>(g_pWaveIn->callback);
    for (WAVEHDR *pHeader : returned)
    {
        // Four bytes for each half: with two halves queued, a stopped recorder has 8 bytes to
        // read.
        pHeader->dwBytesRecorded = 4; // a little recorded before the reset
        pHeader->dwFlags |= WHDR_DONE;
        notify(hWaveIn, WIM_DATA, g_pWaveIn->instance, reinterpret_cast<DWORD_PTR>(pHeader), 0);
    }
    if (g_pWaveIn->lateHandBack && !returned.empty())
    {
        // Cleared first, so the late hand-back happens once and the next reset leaves the queue
        // empty.
        g_pWaveIn->lateHandBack = false;
        // A header that is queued again is no longer done; the flag is set anew when the next
        // reset returns it.
        returned.front()->dwFlags &= ~WHDR_DONE;
        g_pWaveIn->queued.push_back(returned.front());
    }
    return MMSYSERR_NOERROR;
}

// The order must be that of the members of WaveInFunctions. Close, start, stop and reset have the
// same signature, as have prepare, unprepare and add buffer, so the compiler would not notice two
// of them exchanged.
const KGLWin32MMSoundRecorder::WaveInFunctions kFakeFunctions = {
    &FakeGetNumDevs, &FakeGetDevCaps, &FakeOpen,  &FakeClose, &FakePrepare,
    &FakeUnprepare,  &FakeAddBuffer,  &FakeStart, &FakeStop,  &FakeReset};

// Puts the fakes in place for one test with a fresh FakeWaveIn and restores the previous functions
// afterwards. A recorder declared in a test body is destroyed before TearDown, so its destructor
// still reaches the fakes.
class WaveInRecorderFaked : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_pWaveIn = &m_fake;
        m_pPrevious = KGLWin32MMSoundRecorder::SetWaveInFunctions(&kFakeFunctions);
    }
    void TearDown() override
    {
        KGLWin32MMSoundRecorder::SetWaveInFunctions(m_pPrevious);
        g_pWaveIn = nullptr;
    }
    FakeWaveIn m_fake;
    const KGLWin32MMSoundRecorder::WaveInFunctions *m_pPrevious = nullptr;
};

} // namespace

TEST_F(WaveInRecorderFaked, PrepareStreamSizesTheHalves)
{
    KGLWin32MMSoundRecorder recorder;
    EXPECT_EQ(recorder.PrepareStream(0), 1); // not open
    KGLSoundFormat stereo = Format(44100, 2, 16), mono = Format(44100, 1, 16);
    EXPECT_EQ(recorder.Start(0, 0), 1);
    ASSERT_EQ(recorder.Open(0, &stereo), 0);
    EXPECT_EQ(recorder.Start(0, 0), 1); // no PrepareStream: nothing to record into
    EXPECT_EQ(recorder.PrepareStream(0), 0);
    // One second is 44100 x 4 = 176400 bytes, a sixteenth of it 11025, and this is rounded down to
    // whole 4-byte frames.
    EXPECT_EQ(recorder.GetHalfSize(), 11024u); // 1/16 second: 4 x 2756
    // A given size is rounded down to whole frames as well: 1003 bytes hold 250 stereo frames, so
    // 1000 bytes.
    EXPECT_EQ(recorder.PrepareStream(1003), 0);
    EXPECT_EQ(recorder.GetHalfSize(), 1000u);
    // Opened again without a Close; from now on a frame has 2 bytes, so 1001 becomes 1000.
    ASSERT_EQ(recorder.Open(0, &mono), 0);
    EXPECT_EQ(recorder.PrepareStream(1001), 0);
    EXPECT_EQ(recorder.GetHalfSize(), 1000u);
    float volumes[2] = {0.0f, 0.5f};
    // The volume is reported as full for both channels whatever the array held before, and setting
    // it is refused with 1.
    EXPECT_EQ(recorder.GetVolume(volumes, 2), 0);
    EXPECT_EQ(volumes[0], 1.0f);
    EXPECT_EQ(volumes[1], 1.0f);
    EXPECT_EQ(recorder.SetVolume(volumes, 2), 1);
    wchar_t names[16] = {};
    // The fake's narrow name arrives as wide characters; with its zero it takes 8 of the 16
    // places.
    EXPECT_EQ(recorder.EnumerateDevices(names, 16), 1);
    EXPECT_EQ(std::wstring(names), L"Fake in");
}

TEST_F(WaveInRecorderFaked, OpenRefusesFormatsItCouldNotDeliver)
{
    KGLWin32MMSoundRecorder recorder;
    for (const KGLSoundFormat &format : {Format(0, 2, 16), Format(22050, 0, 16), Format(22050, 2, 24)})
        EXPECT_EQ(recorder.Open(0, &format), 1);
    EXPECT_TRUE(m_fake.calls.empty()); // refused before the device is asked
}

TEST_F(WaveInRecorderFaked, StopTakesBothHalvesBackBeforeUnpreparing)
{
    KGLWin32MMSoundRecorder recorder;
    KGLSoundFormat format = Format(8000, 1, 16);
    ASSERT_EQ(recorder.Open(0, &format), 0);
    ASSERT_EQ(recorder.PrepareStream(64), 0);
    // Several cycles after one PrepareStream: a stop must leave the halves fit for the next start.
    for (int cycle = 0; cycle < 3; ++cycle)
    {
        ASSERT_EQ(recorder.Start(0, 0), 0);
        EXPECT_TRUE(recorder.IsRecording());
        EXPECT_EQ(recorder.Start(0, 0), 0); // already recording
        // Stop succeeds only if the halves come back first, since FakeUnprepare refuses a queued
        // header.
        EXPECT_EQ(recorder.Stop(), 0) << "cycle " << cycle;
        EXPECT_FALSE(recorder.IsRecording());
        EXPECT_TRUE(m_fake.queued.empty());
        // What the halves held when they came back is kept.
        uint8_t bytes[16] = {};
        // Both halves came back with 4 bytes, so 8 of the 16 asked for. Reading them here, after
        // the stop, also leaves nothing over for the next cycle.
        EXPECT_EQ(recorder.Read(bytes, sizeof bytes), 8u);
    }
    // Stopping a recorder that is not running is no error.
    EXPECT_EQ(recorder.Stop(), 0);
    // The log is emptied so that Close is seen by itself. It must close the device and nothing
    // else, since the last Stop has already reset it and unprepared the halves.
    m_fake.calls.clear();
    EXPECT_EQ(recorder.Close(), 0);
    EXPECT_EQ(m_fake.calls, std::vector<std::string>{"close"});
}

TEST_F(WaveInRecorderFaked, AHalfHandedBackDuringTheStopIsStillReturned)
{
    KGLWin32MMSoundRecorder recorder;
    KGLSoundFormat format = Format(8000, 1, 16);
    ASSERT_EQ(recorder.Open(0, &format), 0);
    ASSERT_EQ(recorder.PrepareStream(64), 0);
    ASSERT_EQ(recorder.Start(0, 0), 0);
    // Set while recording, so it acts on the first reset inside Stop: both halves are returned,
    // then the first is queued once more. Stop must notice this and take it back, or unpreparing
    // and closing would answer WAVERR_STILLPLAYING.
    m_fake.lateHandBack = true;
    EXPECT_EQ(recorder.Stop(), 0);
    // Empty only if a further reset followed the late hand-back.
    EXPECT_TRUE(m_fake.queued.empty());
    EXPECT_EQ(recorder.Close(), 0);
}

// Over the machine's own devices.  The emulated PC may have none: the test
// then says so instead of passing on nothing.
TEST(SoundRecorderLive, CoreAudioCaptureDeliversBytes)
{
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Checked first, so that a machine without endpoints gives a skipped test and not a failed
    // one.
    if (KGLWinCoreAudioRecorder::CountActiveEndpoints() == 0)
        GTEST_SKIP() << "no active Core Audio endpoint on this machine: live capture not tested";
    KGLSoundRecorder front;
    KSystem::KObjectArray<KSystem::KString> names;
    int nNames = front.EnumerateDeviceNames(names);
    EXPECT_GT(nNames, 0);
    // Listing the names has already given the front end its back end, before any Open, and it is
    // the Core Audio recorder.
    EXPECT_NE(front.GetRecorder()->DynamicCast(&KGLWinCoreAudioRecorder::m_RuntimeClass), nullptr);
    for (int i = 0; i < nNames; ++i)
        std::printf("endpoint %d: %ls\n", i, names.GetAt(i)->GetTerminatedText());
    KGLSoundFormat format = Format(22050, 2, 16);
    // An endpoint that is listed may still refuse capture; that too is a skip, since it says
    // nothing about the recorder.
    if (front.Open(0, &format) != 0)
        GTEST_SKIP() << "the first endpoint does not open for capture here: live capture not tested";
    EXPECT_EQ(front.GetVolume(nullptr, 0), 1);
    ASSERT_EQ(front.Start(0, 0), 0);
    std::vector<uint8_t> buffer(4096);
    uint64_t nBytes = 0;
    // Polls every 5 ms and ends at the first bytes. The 60 seconds are only the limit for a slow
    // machine, after which the count below fails the test.
    for (const ULONGLONG nDeadline = ::GetTickCount64() + 60000; nBytes == 0 && ::GetTickCount64() < nDeadline;)
    {
        ::Sleep(5);
        nBytes += front.Read(buffer.data(), static_cast<uint32_t>(buffer.size()));
    }
    EXPECT_EQ(front.Stop(), 0);
    EXPECT_EQ(front.Close(), 0);
    EXPECT_GT(nBytes, 0u);
    std::printf("Core Audio capture delivered %llu bytes\n", static_cast<unsigned long long>(nBytes));
}

TEST(SoundRecorderLive, WaveInCyclesAndCloses)
{
    if (::waveInGetNumDevs() == 0)
        GTEST_SKIP() << "no wave-in device on this machine: live wave-in recording not tested";
    KGLWin32MMSoundRecorder recorder;
    KGLSoundFormat format = Format(44100, 2, 16);
    // The device may exist and still not take this format, so a failed Open skips the test instead
    // of failing it.
    if (recorder.Open(0, &format) != 0)
        GTEST_SKIP() << "wave-in device 0 does not open at 44100 Hz 16-bit stereo: not tested";
    ASSERT_EQ(recorder.PrepareStream(0), 0);
    EXPECT_EQ(recorder.GetHalfSize(), 11024u);
    // Larger than both halves together, 2 x 11024 = 22048 bytes, so one Read can take what they
    // hold.
    std::vector<uint8_t> buffer(65536);
    for (int cycle = 0; cycle < 3; ++cycle)
    {
        ASSERT_EQ(recorder.Start(0, 0), 0) << cycle;
        ::Sleep(100);
        // The number of bytes is not checked, because it depends on the device; the point here is
        // that start, read and stop can be repeated.
        recorder.Read(buffer.data(), static_cast<uint32_t>(buffer.size()));
        EXPECT_EQ(recorder.Stop(), 0) << cycle;
    }
    EXPECT_EQ(recorder.Close(), 0);
}
