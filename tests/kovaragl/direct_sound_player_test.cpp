// The DirectSound player: its volume mapping and sizes without a device,
// then static and streamed playback on Wine's DirectSound over the runner's
// ALSA null device (which plays in real time: no test plays more than about
// half a second, and none asserts elapsed times), and a child process whose
// ALSA configuration names no device.
#include "win32/kovaragl/kgl_direct_sound_player.h"

#include "common/kovaragl/kgl_startup.h"
#include "tests/support/child_process.h"
#include "tests/support/test_isolation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

const KGLSoundFormat kStereo16 = {KGLSoundFormat::formatPCM, 44100, 2, 16};
const uint32_t kBlock = 4;

// The player's protected state, for the checks.
class ProbedPlayer : public KGLDirectSoundPlayer
{
public:
    static IDirectSound *Device() { return m_idsound; }
    static IDirectSoundBuffer *Primary() { return m_idsbPrimary; }
    IDirectSoundBuffer *Buffer() const { return m_pBuffer; }
    uint32_t HalfSize() const { return m_nHalfSize; }

    // The size of the DirectSound buffer, 0 without one.
    uint32_t BufferBytes() const
    {
        DSBCAPS caps = {};
        caps.dwSize = sizeof caps;
        return m_pBuffer != nullptr && SUCCEEDED(m_pBuffer->GetCaps(&caps)) ? caps.dwBufferBytes : 0;
    }
    // The bytes of the DirectSound buffer.
    std::vector<uint8_t> BufferContents() const
    {
        std::vector<uint8_t> bytes(BufferBytes());
        void *p1 = nullptr, *p2 = nullptr;
        DWORD n1 = 0, n2 = 0;
        if (bytes.empty() || FAILED(m_pBuffer->Lock(0, 0, &p1, &n1, &p2, &n2, DSBLOCK_ENTIREBUFFER)))
            return {};
        std::memcpy(bytes.data(), p1, n1 < bytes.size() ? n1 : bytes.size());
        m_pBuffer->Unlock(p1, n1, p2, n2);
        return bytes;
    }
    // DirectSound's own volume and pan.
    void Levels(LONG &nVolume, LONG &nPan) const
    {
        m_pBuffer->GetVolume(&nVolume);
        m_pBuffer->GetPan(&nPan);
    }
};

// Sixteen-bit stereo frames whose both samples are the frame number.
std::vector<uint8_t> Ramp(uint32_t nFrames, uint32_t nFirst = 0)
{
    std::vector<uint8_t> bytes(nFrames * kBlock);
    for (uint32_t i = 0; i < nFrames; ++i)
    {
        const uint16_t v = static_cast<uint16_t>(nFirst + i);
        for (uint32_t c = 0; c < 2; ++c)
        {
            bytes[i * kBlock + c * 2] = static_cast<uint8_t>(v);
            bytes[i * kBlock + c * 2 + 1] = static_cast<uint8_t>(v >> 8);
        }
    }
    return bytes;
}

// The Unix path of a file in the prefix's drive C:, for ALSA's
// configuration path, where a colon would part two files.
std::string UnixPathWithoutColon(const std::wstring &strPath)
{
    std::string strUnix = nolvix_test::UnixPathOf(strPath);
    const std::string strDrive = "/dosdevices/c:/";
    const size_t at = strUnix.find(strDrive);
    if (at != std::string::npos)
        strUnix.replace(at, strDrive.size(), "/drive_c/");
    return strUnix;
}

// Waits (at most the limit) until the condition holds; its last answer.
template <class Condition> bool WaitFor(Condition condition, DWORD dwLimit)
{
    const DWORD dwStart = ::GetTickCount();
    while (!condition())
    {
        if (::GetTickCount() - dwStart > dwLimit)
            return condition();
        ::Sleep(5);
    }
    return true;
}

// Writes the ramp until the player refuses more; counts calls and bytes.
class RampListener : public KGLSoundPlayerListener
{
public:
    void OnStream(KGLSoundPlayerInterface *pPlayer) override
    {
        ++calls;
        if (::GetCurrentThreadId() == callerThread)
            ++callerCalls;
        else
            streamThreads.push_back(::GetCurrentThreadId());
        if (throwing)
            throw std::runtime_error("listener failure");
        if (stopOnStreamThread && ::GetCurrentThreadId() != callerThread)
        {
            stopResult = pPlayer->Stop();
            stopped = true;
            return;
        }
        if (pauseOnStreamThread && ::GetCurrentThreadId() != callerThread && !paused)
        {
            pauseResult = pPlayer->Pause();
            if (restartInCallback)
                restartResult = pPlayer->Restart();
            paused = true;
            return;
        }
        if (silent)
            return;
        for (;;)
        {
            const uint32_t nFrame = static_cast<uint32_t>(accepted / kBlock);
            const std::vector<uint8_t> piece = Ramp(256, nFrame);
            const uint32_t n = pPlayer->Write(piece.data(), static_cast<uint32_t>(piece.size()));
            accepted += n;
            // Accepted bytes are whole frames here: the halves are.
            if (n < piece.size())
                break;
        }
    }

    DWORD callerThread = ::GetCurrentThreadId();
    std::atomic<int> calls{0};
    std::atomic<int> callerCalls{0};
    std::vector<DWORD> streamThreads;
    std::atomic<uint64_t> accepted{0};
    bool silent = false;
    bool throwing = false;
    bool stopOnStreamThread = false;
    std::atomic<bool> stopped{false};
    int stopResult = -1;
    // Pause once from the stream thread's callback (and Restart there too).
    bool pauseOnStreamThread = false;
    bool restartInCallback = false;
    std::atomic<bool> paused{false};
    int pauseResult = -1;
    int restartResult = -1;
};

} // namespace

// Without a device ---------------------------------------------------------

TEST(DirectSoundLevels, GainsToLevelsAndBack)
{
    const struct
    {
        float left, right;
        int32_t volume, pan;
    } cases[] = {
        {1.0f, 0.5f, 0, -602},        {0.5f, 1.0f, 0, 602},      {0.0f, 0.0f, -10000, 0}, {0.5f, 0.5f, -602, 0},
        {1.0f, 0.0f, 0, -10000},      {0.0f, 1.0f, 0, 10000},    {1.0f, 1.0f, 0, 0},      {2.0f, 2.0f, 0, 0},
        {0.25f, 0.125f, -1204, -602}, {1e-7f, 1e-7f, -10000, 0},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.left << ", " << c.right);
        int32_t nVolume = 1, nPan = 1;
        KGLDirectSoundPlayer::GainsToLevels(c.left, c.right, nVolume, nPan);
        EXPECT_EQ(c.volume, nVolume);
        EXPECT_EQ(c.pan, nPan);
        // Back within the rounding of trunc (a hundredth of a decibel), the
        // silent side silent; gains above 1 come back as 1.
        float left = -1, right = -1;
        KGLDirectSoundPlayer::LevelsToGains(nVolume, nPan, left, right);
        const float expectedLeft = c.left > 1 ? 1 : c.left < 1e-6f ? 0 : c.left;
        const float expectedRight = c.right > 1 ? 1 : c.right < 1e-6f ? 0 : c.right;
        EXPECT_NEAR(expectedLeft, left, 0.0012f * (expectedLeft + 0.001f));
        EXPECT_NEAR(expectedRight, right, 0.0012f * (expectedRight + 0.001f));
    }
    // The level extremes.
    float left = -1, right = -1;
    KGLDirectSoundPlayer::LevelsToGains(-10000, 0, left, right);
    EXPECT_EQ(0.0f, left);
    EXPECT_EQ(0.0f, right);
    KGLDirectSoundPlayer::LevelsToGains(0, 10000, left, right);
    EXPECT_EQ(0.0f, left);
    EXPECT_EQ(1.0f, right);
    KGLDirectSoundPlayer::LevelsToGains(5, -2000, left, right);
    EXPECT_EQ(1.0f, left);
    EXPECT_FLOAT_EQ(0.1f, right);
}

TEST(DirectSoundLevels, HalfSizesWaitTimesAndTheWaveFormat)
{
    EXPECT_EQ(65536u, KGLDirectSoundPlayer::StreamHalfSize(0));
    EXPECT_EQ(504u, KGLDirectSoundPlayer::StreamHalfSize(1000));
    EXPECT_EQ(8u, KGLDirectSoundPlayer::StreamHalfSize(1));
    // Near 4 GiB the count does not wrap; the buffer stays within
    // DirectSound's largest.
    const uint32_t nLargestHalf = 0x07FFFFF8;
    EXPECT_EQ(nLargestHalf, KGLDirectSoundPlayer::StreamHalfSize(0xFFFFFFF0));
    EXPECT_EQ(nLargestHalf, KGLDirectSoundPlayer::StreamHalfSize(0xFFFFFFFF));
    EXPECT_EQ(nLargestHalf, KGLDirectSoundPlayer::StreamHalfSize(0x10000000));
    EXPECT_EQ(0x07FFFFF0u, KGLDirectSoundPlayer::StreamHalfSize(0x0FFFFFE0));

    EXPECT_EQ(16u, KGLDirectSoundPlayer::StreamWaitTime(65536, 4, 44100));
    EXPECT_EQ(1u, KGLDirectSoundPlayer::StreamWaitTime(64, 4, 44100));
    EXPECT_EQ(11u, KGLDirectSoundPlayer::StreamWaitTime(2048, 4, 44100));
    EXPECT_EQ(16u, KGLDirectSoundPlayer::StreamWaitTime(65536, 0, 44100));
    EXPECT_EQ(16u, KGLDirectSoundPlayer::StreamWaitTime(65536, 4, 0));
    EXPECT_EQ(16u, KGLDirectSoundPlayer::StreamWaitTime(0x7FFFFFF8, 1, 1));

    WAVEFORMATEX wfx;
    std::memset(&wfx, 0xCC, sizeof wfx);
    const KGLSoundFormat format = {7, 22050, 0x10003, 8};
    KGLDirectSoundPlayer::ToWaveFormat(wfx, format);
    EXPECT_EQ(WAVE_FORMAT_PCM, wfx.wFormatTag);
    EXPECT_EQ(3, wfx.nChannels);
    EXPECT_EQ(22050u, wfx.nSamplesPerSec);
    EXPECT_EQ(8, wfx.wBitsPerSample);
    EXPECT_EQ(3, wfx.nBlockAlign);
    EXPECT_EQ(3u * 22050, wfx.nAvgBytesPerSec);
    EXPECT_EQ(0, wfx.cbSize);
}

TEST(DirectSoundLevels, NothingOpenAnswersTheDefaults)
{
    KGLDirectSoundPlayer player;
    float gains[2] = {};
    EXPECT_EQ(0, player.Close());
    EXPECT_EQ(0u, player.Write("abcd", 4));
    EXPECT_EQ(1, player.Play(0));
    EXPECT_EQ(1, player.Stop());
    EXPECT_EQ(1, player.Pause());
    EXPECT_EQ(1, player.Restart());
    EXPECT_EQ(1, player.GetVolume(gains, 2));
    EXPECT_EQ(1, player.SetVolume(gains, 2));
    EXPECT_EQ(1, player.SeekPosition(0));
    EXPECT_FALSE(player.IsPlaying());
    EXPECT_FALSE(player.IsPaused());
    EXPECT_EQ(0, player.GetPlayingPosition());
    int32_t nHalf = 0;
    uint32_t nOffset = 0;
    EXPECT_EQ(1, player.GetCursorPosition(nHalf, nOffset));
}

// On Wine's DirectSound ----------------------------------------------------

namespace {

// The library's start-up opens the device for the whole suite.
class DirectSound : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { KovaraGL::Initialize(); }
    static void TearDownTestSuite() { KovaraGL::Finalize(); }
    void SetUp() override
    {
        // Under the runner DirectSound must open (ALSA's null device): a
        // missing device is a failure, never a skip.
        ASSERT_NE(nullptr, ProbedPlayer::Device()) << "DirectSound did not open";
        ASSERT_NE(nullptr, ProbedPlayer::Primary());
    }
};

} // namespace

TEST_F(DirectSound, StaticBufferLeadsWithItsFirstFrameAndEndsByItself)
{
    ProbedPlayer player;
    ASSERT_EQ(0, player.Open(kStereo16));
    const std::vector<uint8_t> sound = Ramp(2205, 100); // 50 ms
    ASSERT_EQ(0, player.WriteStatic(sound.data(), static_cast<uint32_t>(sound.size())));
    EXPECT_EQ(sound.size() + kBlock, player.BufferBytes());
    const std::vector<uint8_t> image = player.BufferContents();
    ASSERT_EQ(sound.size() + kBlock, image.size());
    EXPECT_EQ(0, std::memcmp(image.data(), sound.data(), kBlock));
    EXPECT_EQ(0, std::memcmp(image.data() + kBlock, sound.data(), sound.size()));
    // The cursor waits on the real data: the leading frame counts.
    EXPECT_EQ(1, player.GetPlayingPosition());
    EXPECT_FALSE(player.IsPlaying());
    EXPECT_EQ(0u, player.Write(sound.data(), 16)); // a static player takes no stream data

    ASSERT_EQ(0, player.Play(0));
    EXPECT_TRUE(WaitFor([&] { return !player.IsPlaying(); }, 60000));
    EXPECT_EQ(0, player.GetPlayingPosition());
    // Played again from the start.
    ASSERT_EQ(0, player.Play(0));
    EXPECT_TRUE(WaitFor([&] { return !player.IsPlaying(); }, 60000));
    EXPECT_EQ(0, player.Stop());
    EXPECT_EQ(1, player.Stop());
}

TEST_F(DirectSound, LoopedStaticBufferKeepsPlayingUntilStopped)
{
    ProbedPlayer player;
    ASSERT_EQ(0, player.Open(kStereo16));
    const std::vector<uint8_t> sound = Ramp(441); // 10 ms
    ASSERT_EQ(0, player.WriteStatic(sound.data(), static_cast<uint32_t>(sound.size())));
    ASSERT_EQ(0, player.Play(KGLSoundPlayerInterface::playLoop));
    ::Sleep(150);
    EXPECT_TRUE(player.IsPlaying());
    DWORD dwStatus = 0;
    ASSERT_TRUE(SUCCEEDED(player.Buffer()->GetStatus(&dwStatus)));
    EXPECT_NE(0u, dwStatus & DSBSTATUS_LOOPING);
    EXPECT_EQ(0, player.Stop());
    EXPECT_FALSE(player.IsPlaying());
    EXPECT_EQ(0, player.GetPlayingPosition());
}

TEST_F(DirectSound, PauseAndRestartResumeAtThePausedPosition)
{
    ProbedPlayer player;
    ASSERT_EQ(0, player.Open(kStereo16));
    const std::vector<uint8_t> sound = Ramp(44100); // 1 s, stopped early
    ASSERT_EQ(0, player.WriteStatic(sound.data(), static_cast<uint32_t>(sound.size())));
    EXPECT_EQ(1, player.Restart()); // not playing
    ASSERT_EQ(0, player.Play(0));
    EXPECT_EQ(1, player.Restart()); // not paused
    EXPECT_TRUE(WaitFor([&] { return player.GetPlayingPosition() > 1; }, 60000));
    ASSERT_EQ(0, player.Pause());
    EXPECT_EQ(1, player.Pause());
    EXPECT_TRUE(player.IsPaused());
    EXPECT_TRUE(player.IsPlaying());
    const int64_t nPaused = player.GetPlayingPosition();
    EXPECT_GT(nPaused, 1);
    ::Sleep(60);
    EXPECT_EQ(nPaused, player.GetPlayingPosition());

    ASSERT_EQ(0, player.Restart());
    EXPECT_FALSE(player.IsPaused());
    // Resumed at the paused byte, give or take one mixing period of the
    // device (10 ms here), never before it.
    const int64_t nResumed = player.GetPlayingPosition();
    EXPECT_GE(nResumed, nPaused);
    EXPECT_TRUE(WaitFor([&] { return player.GetPlayingPosition() > nResumed; }, 60000));
    EXPECT_EQ(0, player.Stop());
}

TEST_F(DirectSound, SeekMovesAStaticCursorOnly)
{
    ProbedPlayer player;
    ASSERT_EQ(0, player.Open(kStereo16));
    const std::vector<uint8_t> sound = Ramp(1000);
    ASSERT_EQ(0, player.WriteStatic(sound.data(), static_cast<uint32_t>(sound.size())));
    ASSERT_EQ(0, player.SeekPosition(400));
    DWORD dwPlay = 0, dwWrite = 0;
    ASSERT_TRUE(SUCCEEDED(player.Buffer()->GetCurrentPosition(&dwPlay, &dwWrite)));
    EXPECT_EQ(404u, dwPlay);
    EXPECT_EQ(101, player.GetPlayingPosition());
    // Only the low 32 bits of the offset count.
    ASSERT_EQ(0, player.SeekPosition((int64_t(1) << 32) | 8));
    EXPECT_EQ(3, player.GetPlayingPosition());

    ASSERT_EQ(0, player.PrepareStream(1000));
    EXPECT_EQ(1, player.SeekPosition(8));
    EXPECT_EQ(0, player.GetPlayingPosition());
}

TEST_F(DirectSound, VolumeAndPanThroughTheBuffer)
{
    ProbedPlayer player;
    ASSERT_EQ(0, player.Open(kStereo16));
    ASSERT_EQ(0, player.PrepareStream(0));
    const float full[2] = {1.0f, 1.0f};
    ASSERT_EQ(0, player.SetVolume(full, 2));
    float gains[2] = {-1, -1};
    ASSERT_EQ(0, player.GetVolume(gains, 2));
    EXPECT_EQ(1.0f, gains[0]);
    EXPECT_EQ(1.0f, gains[1]);

    const float leaning[2] = {1.0f, 0.5f};
    ASSERT_EQ(0, player.SetVolume(leaning, 2));
    LONG nVolume = 1, nPan = 1;
    player.Levels(nVolume, nPan);
    EXPECT_EQ(0, nVolume);
    EXPECT_EQ(-602, nPan);
    // Count 1 receives the left gain only.
    gains[0] = gains[1] = -1;
    ASSERT_EQ(0, player.GetVolume(gains, 1));
    EXPECT_EQ(1.0f, gains[0]);
    EXPECT_EQ(-1.0f, gains[1]);

    const float half = 0.5f;
    ASSERT_EQ(0, player.SetVolume(&half, 1));
    player.Levels(nVolume, nPan);
    EXPECT_EQ(-602, nVolume);
    EXPECT_EQ(0, nPan);
    // Count 0 is full volume, centred.
    ASSERT_EQ(0, player.SetVolume(nullptr, 0));
    player.Levels(nVolume, nPan);
    EXPECT_EQ(0, nVolume);
    EXPECT_EQ(0, nPan);
}

TEST_F(DirectSound, SizesBeyondTheLargestBufferAreRefused)
{
    ProbedPlayer player;
    ASSERT_EQ(0, player.Open(kStereo16));
    const std::vector<uint8_t> sound = Ramp(4);
    // Counts whose buffer (+ one frame) would wrap in 32 bits or pass
    // DirectSound's largest buffer: nothing is made, nothing is read.
    for (uint32_t nBytes : {0xFFFFFFFFu, 0xFFFFFFFDu, 0xFFFFFFFCu, 0x0FFFFFFCu})
    {
        SCOPED_TRACE(nBytes);
        EXPECT_EQ(1, player.WriteStatic(sound.data(), nBytes));
        EXPECT_EQ(nullptr, player.Buffer());
    }
    // With 32-byte frames a wrapped count would make a buffer DirectSound
    // takes (16 bytes).
    const KGLSoundFormat wide = {0, 44100, 8, 32};
    ASSERT_EQ(0, player.Open(wide));
    const std::vector<uint8_t> frame = Ramp(8);
    ASSERT_EQ(0, player.WriteStatic(frame.data(), 32));
    EXPECT_EQ(64u, player.BufferBytes());
    EXPECT_EQ(1, player.WriteStatic(sound.data(), 0xFFFFFFF0u));
    EXPECT_EQ(nullptr, player.Buffer());
    ASSERT_EQ(0, player.Open(kStereo16));
    EXPECT_EQ(1, player.WriteStatic(nullptr, 16));
    // The largest that fits, and an empty sound (the buffer is its leading
    // frame alone).
    ASSERT_EQ(0, player.WriteStatic(sound.data(), 0));
    EXPECT_EQ(kBlock, player.BufferBytes());
    EXPECT_EQ(0, player.Close());
    EXPECT_EQ(nullptr, player.Buffer());

    // A format DirectSound refuses shows at the buffer.
    const KGLSoundFormat silly = {0, 44100, 0, 16};
    EXPECT_EQ(0, player.Open(silly));
    EXPECT_EQ(1, player.WriteStatic(sound.data(), 16));
    EXPECT_EQ(1, player.PrepareStream(0));
    EXPECT_EQ(nullptr, player.Buffer());
}

TEST_F(DirectSound, AStreamStaysFedAndItsPositionNeverGoesBack)
{
    ProbedPlayer player;
    ASSERT_EQ(0, player.Open(kStereo16));
    RampListener listener;
    EXPECT_EQ(nullptr, player.SetListener(&listener));
    ASSERT_EQ(0, player.PrepareStream(16384)); // 46 ms halves
    EXPECT_EQ(8192u, player.HalfSize());
    EXPECT_EQ(16384u, player.BufferBytes());
    EXPECT_EQ(0u, player.Write("ab", 0));
    ASSERT_EQ(0, player.Play(0));
    // The pre-fill filled both halves from the calling thread.
    EXPECT_GE(listener.callerCalls.load(), 1);
    EXPECT_EQ(16384u, listener.accepted.load());
    EXPECT_EQ(1, player.Play(0));
    EXPECT_TRUE(player.IsPlaying());

    // About 0.3 s, and on until the stream thread has refilled a half (the
    // device may start late on a slow machine).
    int64_t nLast = 0;
    const DWORD dwStart = ::GetTickCount();
    while (::GetTickCount() - dwStart < 300 || (listener.accepted.load() <= 16384 && ::GetTickCount() - dwStart < 5000))
    {
        const uint64_t nAccepted = listener.accepted.load();
        const int64_t nPosition = player.GetPlayingPosition();
        EXPECT_GE(nPosition, nLast);
        nLast = nPosition;
        const int64_t nAhead = static_cast<int64_t>(nAccepted) - nPosition * kBlock;
        // Never more written than the buffer holds ahead of the cursor.  How
        // far the stream thread may fall behind is a matter of scheduling
        // (a loaded emulated PC wakes it more than a half late), so only
        // its refills are checked below, not its lateness.
        EXPECT_LE(nAhead, 2 * 8192 + static_cast<int64_t>(kBlock * 64)) << nAccepted << " " << nPosition;
        ::Sleep(7);
    }
    EXPECT_GT(nLast, 0);
    EXPECT_FALSE(listener.streamThreads.empty());
    // More than both halves went through the stream thread's refills.
    EXPECT_GT(listener.accepted.load(), 16384u);
    EXPECT_EQ(0, player.Stop());
    EXPECT_FALSE(player.IsPlaying());
    const int callsAfterStop = listener.calls.load();
    ::Sleep(50);
    EXPECT_EQ(callsAfterStop, listener.calls.load());
    EXPECT_EQ(&listener, player.SetListener(nullptr));
}

TEST_F(DirectSound, ASilentListenerEndsThePreFillAfterOneCall)
{
    ProbedPlayer player;
    ASSERT_EQ(0, player.Open(kStereo16));
    RampListener listener;
    listener.silent = true;
    player.SetListener(&listener);
    ASSERT_EQ(0, player.PrepareStream(0));
    ASSERT_EQ(0, player.Play(0));
    EXPECT_EQ(1, listener.callerCalls.load());
    EXPECT_TRUE(player.IsPlaying());
    EXPECT_EQ(0, player.Close());
    EXPECT_FALSE(player.IsPlaying());
}

TEST_F(DirectSound, AListenerMayStopTheStreamFromItsCallback)
{
    ProbedPlayer player;
    ASSERT_EQ(0, player.Open(kStereo16));
    RampListener listener;
    listener.stopOnStreamThread = true;
    player.SetListener(&listener);
    ASSERT_EQ(0, player.PrepareStream(4096));
    ASSERT_EQ(0, player.Play(0));
    ASSERT_TRUE(WaitFor([&] { return listener.stopped.load(); }, 60000));
    EXPECT_EQ(0, listener.stopResult);
    EXPECT_FALSE(player.IsPlaying());
    const size_t nThreadCalls = listener.streamThreads.size();
    // A later Play starts a new stream thread, which calls again.
    listener.stopped = false;
    ASSERT_EQ(0, player.Play(0));
    ASSERT_TRUE(WaitFor([&] { return listener.stopped.load(); }, 60000));
    EXPECT_GT(listener.streamThreads.size(), nThreadCalls);
    EXPECT_EQ(0, player.Close());
}

// A stream paused from inside its own callback keeps being fed after
// Restart, whether Restart comes from another thread or from the same
// callback.
TEST_F(DirectSound, AStreamPausedFromItsCallbackIsFedAgainAfterRestart)
{
    for (const bool restartInCallback : {false, true})
    {
        SCOPED_TRACE(restartInCallback ? "restarted in the callback" : "restarted by the caller");
        ProbedPlayer player;
        ASSERT_EQ(0, player.Open(kStereo16));
        RampListener listener;
        listener.pauseOnStreamThread = true;
        listener.restartInCallback = restartInCallback;
        player.SetListener(&listener);
        ASSERT_EQ(0, player.PrepareStream(4096));
        ASSERT_EQ(0, player.Play(0));
        ASSERT_TRUE(WaitFor([&] { return listener.paused.load(); }, 60000));
        EXPECT_EQ(0, listener.pauseResult);
        if (restartInCallback)
            EXPECT_EQ(0, listener.restartResult);
        else
        {
            EXPECT_TRUE(player.IsPaused());
            ASSERT_EQ(0, player.Restart());
        }
        EXPECT_FALSE(player.IsPaused());
        // The stream thread calls again and its writes are taken.
        const int calls = listener.calls.load();
        const uint64_t accepted = listener.accepted.load();
        EXPECT_TRUE(WaitFor([&] { return listener.calls.load() > calls + 2; }, 60000));
        EXPECT_TRUE(WaitFor([&] { return listener.accepted.load() > accepted; }, 60000));
        EXPECT_TRUE(player.IsPlaying());
        EXPECT_EQ(0, player.Stop());
        EXPECT_EQ(0, player.Close());
    }
}

TEST_F(DirectSound, AThrowingListenerLosesOnlyItsOwnPass)
{
    ProbedPlayer player;
    ASSERT_EQ(0, player.Open(kStereo16));
    RampListener listener;
    listener.throwing = true;
    player.SetListener(&listener);
    ASSERT_EQ(0, player.PrepareStream(4096));
    ASSERT_EQ(0, player.Play(0));
    EXPECT_EQ(1, listener.callerCalls.load());
    // The stream thread keeps calling.
    EXPECT_TRUE(WaitFor([&] { return listener.calls.load() >= 4; }, 60000));
    EXPECT_TRUE(player.IsPlaying());
    EXPECT_EQ(0, player.Stop());
}

TEST_F(DirectSound, PauseAndRestartOfAStream)
{
    ProbedPlayer player;
    ASSERT_EQ(0, player.Open(kStereo16));
    RampListener listener;
    player.SetListener(&listener);
    ASSERT_EQ(0, player.PrepareStream(16384));
    ASSERT_EQ(0, player.Play(0));
    EXPECT_TRUE(WaitFor([&] { return player.GetPlayingPosition() > 0; }, 60000));
    ASSERT_EQ(0, player.Pause());
    const int64_t nPaused = player.GetPlayingPosition();
    const int calls = listener.calls.load();
    ::Sleep(60);
    EXPECT_EQ(nPaused, player.GetPlayingPosition());
    EXPECT_EQ(calls, listener.calls.load()); // no stream thread while paused
    ASSERT_EQ(0, player.Restart());
    EXPECT_GE(player.GetPlayingPosition(), nPaused);
    EXPECT_TRUE(WaitFor([&] { return listener.calls.load() > calls; }, 60000));
    EXPECT_EQ(0, player.Stop());
}

TEST_F(DirectSound, TheDeviceIsMadeOnceAndReleased)
{
    EXPECT_EQ(0, KGLDirectSoundPlayer::InitializeDevice(kStereo16));
    IDirectSound *pDevice = ProbedPlayer::Device();
    EXPECT_EQ(0, KGLDirectSoundPlayer::InitializeDevice(kStereo16));
    EXPECT_EQ(pDevice, ProbedPlayer::Device());
    KGLDirectSoundPlayer::ReleaseDevice();
    EXPECT_EQ(nullptr, ProbedPlayer::Device());
    EXPECT_EQ(nullptr, ProbedPlayer::Primary());
    {
        // Without the device nothing is made.
        ProbedPlayer player;
        ASSERT_EQ(0, player.Open(kStereo16));
        EXPECT_EQ(1, player.WriteStatic("abcdefgh", 8));
        EXPECT_EQ(1, player.PrepareStream(0));
    }
    ASSERT_EQ(0, KGLDirectSoundPlayer::InitializeDevice(kStereo16));
    EXPECT_NE(nullptr, ProbedPlayer::Device());
    EXPECT_NE(nullptr, ProbedPlayer::Primary());
}

TEST_F(DirectSound, OutputDevicesHaveIdentifiersAndNames)
{
    KSystem::KObjectArray<KSystem::KString> arrayIdentifiers, arrayNames;
    EXPECT_EQ(0, KGLDirectSoundPlayer::EnumerateOutputDevices(arrayIdentifiers, arrayNames));
    ASSERT_GE(arrayNames.GetLength(), 1u);
    ASSERT_EQ(arrayNames.GetLength(), arrayIdentifiers.GetLength());
    bool foundDefault = false;
    for (uint32_t i = 0; i < arrayNames.GetLength(); ++i)
    {
        const std::wstring name(arrayNames[i]->GetBuffer(), arrayNames[i]->GetLength());
        const std::wstring identifier(arrayIdentifiers[i]->GetBuffer(), arrayIdentifiers[i]->GetLength());
        EXPECT_FALSE(identifier.empty());
        if (name.find(L"default") != std::wstring::npos)
            foundDefault = true;
    }
    EXPECT_TRUE(foundDefault);
}

TEST_F(DirectSound, TheFrontEndSeesThroughToTheDirectSoundPlayer)
{
    KGLSoundPlayer player;
    ASSERT_EQ(0, player.Open(kStereo16));
    ASSERT_NE(nullptr, player.GetDevicePlayer());
    EXPECT_TRUE(player.IsKindOf(&KGLDirectSoundPlayer::m_RuntimeClass));
    EXPECT_EQ(static_cast<void *>(player.GetDevicePlayer()), player.DynamicCast(&KGLDirectSoundPlayer::m_RuntimeClass));
    const std::vector<uint8_t> sound = Ramp(441);
    ASSERT_EQ(0, player.WriteStatic(sound.data(), static_cast<uint32_t>(sound.size())));
    EXPECT_EQ(1, player.GetPlayingPosition());
    ASSERT_EQ(0, player.SeekPosition(40));
    EXPECT_EQ(11, player.GetPlayingPosition());
}

TEST(DirectSoundStartup, TheLibrarysStartUpOpensAndItsCloseReleasesTheDevice)
{
    ASSERT_EQ(0, g_countRefKovaraGL);
    KovaraGL::Initialize();
    EXPECT_NE(nullptr, ProbedPlayer::Device());
    EXPECT_NE(nullptr, ProbedPlayer::Primary());
    KovaraGL::Initialize();
    KovaraGL::Finalize();
    EXPECT_NE(nullptr, ProbedPlayer::Device());
    KovaraGL::Finalize();
    EXPECT_EQ(nullptr, ProbedPlayer::Device());
    EXPECT_EQ(nullptr, ProbedPlayer::Primary());
}

// A child of this program whose ALSA configuration names no device:
// DirectSound cannot open, and nothing that needs it crashes.
namespace {

const wchar_t kNoDeviceReport[] = L"NOLVIX_NO_SOUND_DEVICE_REPORT";

class NoSoundDeviceChild : public ::testing::Test
{
public:
    void TestBody() override
    {
        const std::wstring strPath = nolvix_test::EnvironmentValue(kNoDeviceReport);
        ASSERT_FALSE(strPath.empty());
        ::CoInitialize(nullptr);
        std::string strText;
        strText += "initialize=" + std::to_string(KGLDirectSoundPlayer::InitializeDevice(kStereo16)) + "\n";
        strText += std::string("device=") + (ProbedPlayer::Device() != nullptr ? "some" : "none") + "\n";
        KGLSoundPlayer player;
        strText += "open=" + std::to_string(player.Open(kStereo16)) + "\n";
        const std::vector<uint8_t> sound = Ramp(64);
        strText += "static=" + std::to_string(player.WriteStatic(sound.data(), 256)) + "\n";
        strText += "stream=" + std::to_string(player.PrepareStream(0)) + "\n";
        strText += "play=" + std::to_string(player.Play(0)) + "\n";
        strText += "playing=" + std::to_string(player.IsPlaying()) + "\n";
        strText += "position=" + std::to_string(player.GetPlayingPosition()) + "\n";
        KGLDirectSoundPlayer::ReleaseDevice();
        ASSERT_TRUE(nolvix_test::WriteReportFile(strPath, strText));
    }
};

const bool g_bNoDeviceChildRegistered = [] {
    if (nolvix_test::EnvironmentValue(kNoDeviceReport).empty())
        return false;
    ::testing::RegisterTest("NoSoundDeviceChild", "Report", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> NoSoundDeviceChild * { return new NoSoundDeviceChild; });
    return true;
}();

} // namespace

TEST(DirectSoundWithoutDevice, NothingOpensAndNothingCrashes)
{
    ASSERT_TRUE(nolvix_test::RunningUnderWine()) << "the sound tests run under Wine";
    // An ALSA configuration with no device at all.
    const std::wstring strConfig = nolvix_test::PrivateTempFolder() + L"no_device_alsa.conf";
    HANDLE hFile = ::CreateFileW(strConfig.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hFile);
    ::CloseHandle(hFile);
    const std::string strUnixConfig = UnixPathWithoutColon(strConfig);
    ASSERT_FALSE(strUnixConfig.empty());
    ASSERT_EQ(std::string::npos, strUnixConfig.find(':')) << strUnixConfig;
    const std::wstring strReport = nolvix_test::PrivateTempFolder() + L"no_sound_device.txt";
    const std::string strText = nolvix_test::RunUnixChild({"ALSA_CONFIG_PATH=" + strUnixConfig}, kNoDeviceReport,
                                                          strReport, "NoSoundDeviceChild.Report");
    ::DeleteFileW(strConfig.c_str());
    ASSERT_FALSE(strText.empty()) << "the child sent no report";
    EXPECT_EQ("initialize=1\ndevice=none\nopen=0\nstatic=1\nstream=1\nplay=1\nplaying=0\nposition=0\n", strText);
}

// A peer: ALSA's file plugin (over its null device) in a child's own ALSA
// configuration writes what DirectSound really played into a WAVE file,
// whose spectrum must peak at the static tone's 1 kHz.
namespace {

const wchar_t kFilePeerReport[] = L"NOLVIX_SOUND_FILE_PEER_REPORT";
const double kTone = 1000.0;

class SoundFilePeerChild : public ::testing::Test
{
public:
    void TestBody() override
    {
        const std::wstring strPath = nolvix_test::EnvironmentValue(kFilePeerReport);
        ASSERT_FALSE(strPath.empty());
        ::CoInitialize(nullptr);
        std::string strText = "initialize=" + std::to_string(KGLDirectSoundPlayer::InitializeDevice(kStereo16)) + "\n";
        {
            // 0.4 s of a 1 kHz sine at half scale on both channels.
            std::vector<uint8_t> tone(17640 * kBlock);
            for (uint32_t i = 0; i < 17640; ++i)
            {
                const int16_t v = static_cast<int16_t>(std::lround(16384.0 * std::sin(2 * M_PI * kTone * i / 44100.0)));
                for (uint32_t c = 0; c < 4; c += 2)
                {
                    tone[i * kBlock + c] = static_cast<uint8_t>(v);
                    tone[i * kBlock + c + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
                }
            }
            KGLDirectSoundPlayer player;
            player.Open(kStereo16);
            strText +=
                "static=" + std::to_string(player.WriteStatic(tone.data(), static_cast<uint32_t>(tone.size()))) + "\n";
            strText += "play=" + std::to_string(player.Play(0)) + "\n";
            strText += "ended=" + std::to_string(WaitFor([&] { return !player.IsPlaying(); }, 10000)) + "\n";
            // What the device still buffers reaches the file.
            ::Sleep(200);
        }
        KGLDirectSoundPlayer::ReleaseDevice();
        ASSERT_TRUE(nolvix_test::WriteReportFile(strPath, strText));
    }
};

const bool g_bFilePeerChildRegistered = [] {
    if (nolvix_test::EnvironmentValue(kFilePeerReport).empty())
        return false;
    ::testing::RegisterTest("SoundFilePeerChild", "Report", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> SoundFilePeerChild * { return new SoundFilePeerChild; });
    return true;
}();

uint32_t Le(const std::string &s, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

// The first channel of a WAVE file's samples, full scale ±1; false when
// its layout is not one this reads.
bool ReadFirstChannel(const std::string &file, std::vector<double> &samples, uint32_t &nRate, std::string &why)
{
    if (file.size() < 12 || file.compare(0, 4, "RIFF") != 0 || file.compare(8, 4, "WAVE") != 0)
        return why = "no RIFF WAVE header", false;
    uint32_t nTag = 0, nChannels = 0, nBits = 0;
    size_t at = 12;
    while (at + 8 <= file.size())
    {
        const std::string id = file.substr(at, 4);
        const uint32_t nSize = Le(file, at + 4, 4);
        if (id == "fmt " && at + 8 + 16 <= file.size())
        {
            nTag = Le(file, at + 8, 2);
            nChannels = Le(file, at + 10, 2);
            nRate = Le(file, at + 12, 4);
            nBits = Le(file, at + 22, 2);
            if (nTag == 0xFFFE && nSize >= 40 && at + 8 + 26 <= file.size())
                nTag = Le(file, at + 8 + 24, 2); // the sub-format's first word
        }
        else if (id == "data")
        {
            // The file is read while it may still grow: its data runs to
            // the end of what is there.
            const size_t nFrame = nChannels * (nBits / 8);
            if (nFrame == 0 || nRate == 0)
                return why = "no format before the data", false;
            for (size_t p = at + 8; p + nFrame <= file.size(); p += nFrame)
            {
                if (nTag == 3 && nBits == 32)
                {
                    const uint32_t bits = Le(file, p, 4);
                    float f;
                    std::memcpy(&f, &bits, 4);
                    samples.push_back(f);
                }
                else if (nTag == 1 && nBits == 16)
                    samples.push_back(static_cast<int16_t>(Le(file, p, 2)) / 32768.0);
                else if (nTag == 1 && nBits == 32)
                    samples.push_back(static_cast<int32_t>(Le(file, p, 4)) / 2147483648.0);
                else if (nTag == 1 && nBits == 24)
                    samples.push_back(static_cast<int32_t>(Le(file, p, 3) << 8) / 2147483648.0);
                else
                    return why = "format " + std::to_string(nTag) + "/" + std::to_string(nBits) + " bits", false;
            }
            return true;
        }
        at += 8 + nSize + (nSize & 1);
    }
    return why = "no data chunk", false;
}

// The power of one frequency (Goertzel).
double PowerAt(const std::vector<double> &samples, double frequency, uint32_t nRate)
{
    const double k = 2 * std::cos(2 * M_PI * frequency / nRate);
    double s1 = 0, s2 = 0;
    for (double x : samples)
    {
        const double s0 = x + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

} // namespace

TEST(DirectSoundPeer, WhatPlaysIsTheTone)
{
    ASSERT_TRUE(nolvix_test::RunningUnderWine()) << "the sound tests run under Wine";
    // The runner's configuration, with the default device replaced by the
    // file plugin over ALSA's null device.
    const std::wstring strRunnerConfig = nolvix_test::EnvironmentValue(L"ALSA_CONFIG_PATH");
    ASSERT_FALSE(strRunnerConfig.empty()) << "the runner names no ALSA configuration";
    std::string strConfig;
    std::wstring strRunnerWindows = L"Z:" + strRunnerConfig;
    for (wchar_t &c : strRunnerWindows)
        if (c == L'/')
            c = L'\\';
    ASSERT_TRUE(nolvix_test::ReadFileText(strRunnerWindows, strConfig));
    const std::wstring strWave = nolvix_test::PrivateTempFolder() + L"played.wav";
    ::DeleteFileW(strWave.c_str());
    const std::wstring strOwnConfig = nolvix_test::PrivateTempFolder() + L"file_alsa.conf";
    strConfig += "\npcm.!default { type file slave.pcm \"null\" file \"" + UnixPathWithoutColon(strWave) +
                 "\" format \"wav\" }\nctl.!default { type hw card 0 }\n";
    HANDLE hFile = ::CreateFileW(strOwnConfig.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hFile);
    DWORD dwWritten = 0;
    ::WriteFile(hFile, strConfig.data(), static_cast<DWORD>(strConfig.size()), &dwWritten, nullptr);
    ::CloseHandle(hFile);
    const std::wstring strReport = nolvix_test::PrivateTempFolder() + L"sound_file_peer.txt";
    const std::string strText = nolvix_test::RunUnixChild({"ALSA_CONFIG_PATH=" + UnixPathWithoutColon(strOwnConfig)},
                                                          kFilePeerReport, strReport, "SoundFilePeerChild.Report");
    ::DeleteFileW(strOwnConfig.c_str());
    ASSERT_EQ("initialize=0\nstatic=0\nplay=0\nended=1\n", strText);
    std::string strPlayed;
    ASSERT_TRUE(nolvix_test::ReadFileText(strWave, strPlayed)) << "the file plugin wrote nothing";
    ::DeleteFileW(strWave.c_str());
    std::vector<double> samples;
    uint32_t nRate = 0;
    std::string why;
    ASSERT_TRUE(ReadFirstChannel(strPlayed, samples, nRate, why)) << why;
    // Only the sounding part (the device played silence around it).
    size_t nFirst = 0, nEnd = samples.size();
    while (nFirst < nEnd && std::fabs(samples[nFirst]) < 0.01)
        ++nFirst;
    while (nEnd > nFirst && std::fabs(samples[nEnd - 1]) < 0.01)
        --nEnd;
    samples = std::vector<double>(samples.begin() + nFirst, samples.begin() + nEnd);
    ASSERT_GT(samples.size(), nRate / 4) << "less than the tone was played";
    // A coarse sweep, then 1 Hz steps around its peak.
    double best = 0, bestFrequency = 0;
    for (double f = 500; f <= 2000; f += 10)
        if (const double power = PowerAt(samples, f, nRate); power > best)
            best = power, bestFrequency = f;
    const double coarse = bestFrequency;
    for (double f = coarse - 10; f <= coarse + 10; f += 1)
        if (const double power = PowerAt(samples, f, nRate); power > best)
            best = power, bestFrequency = f;
    EXPECT_NEAR(kTone, bestFrequency, 5.0) << nRate << " Hz, " << samples.size() << " samples";
    // The peak is the tone, not noise.
    EXPECT_GT(best, 100 * PowerAt(samples, 1500, nRate));
}
