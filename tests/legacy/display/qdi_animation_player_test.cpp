// The QDI animation player with a recording DrawFrame and the clock seam:
// frames at their due times on the timer, the end frame, skipping when
// late (and never with flag 0x4), Stop from another thread, and the sound
// fed to a mixer in stream mode as the clock.
#include "legacy/display/qdi_animation_player.h"
#include "codec/kernels/qdi_transform.h"
#include "common/kovaragl/kgl_codec_kernels.h"
#include "legacy/sound/nwave_mixing_server.h"
#include "tests/support/legacy/qdi_animation_helpers.h"

#include "base/nsl_win32.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace LegacyQdiAnimation;

namespace {

uint32_t g_now = 0;

uint32_t FakeClock(void *)
{
    return g_now;
}

// Records (frame, time) of every drawn frame and lets time pass in Wait;
// a hook may make one frame late or act on a frame.
struct RecordingPlayer : QDIAnimationPlayer
{
    struct Shown
    {
        int32_t frame;
        uint32_t time;
    };
    std::vector<Shown> shown;
    int32_t lateFrame = -1;
    uint32_t lateBy = 0;
    int32_t stopAtFrame = -1;
    NWaveMixingServer *render = nullptr; // renders what the waits let pass

    NSLResult DrawFrame(HWND__ *, int32_t, int32_t, const int32_t *, NGLDrawImage *, NGL_IMAGE_INFO *,
                        uint32_t nWaitMs) override
    {
        Wait(nWaitMs);
        shown.push_back({GetCurrentFrame(), g_now});
        if (GetCurrentFrame() == lateFrame)
            Wait(lateBy);
        if (GetCurrentFrame() == stopAtFrame)
        {
            std::thread other([this] { Stop(); });
            other.join();
        }
        return 0;
    }
    NSLResult Wait(uint32_t ms) override
    {
        g_now += ms;
        if (render != nullptr && ms != 0)
            render->Render(ms * 22050 / 1000);
        return 0;
    }
    std::vector<int32_t> Frames() const
    {
        std::vector<int32_t> f;
        for (const Shown &s : shown)
            f.push_back(s.frame);
        return f;
    }
};

Bytes Animation(int frames, uint32_t interval, uint32_t soundFrames = 0)
{
    Spec s;
    s.info = LegacyQdiTest::LosslessInfo(qdiVersionLossless1, qdiArchitectureGamma, 1, 24, 16, 32);
    s.frames = frames;
    s.interval = interval;
    s.totalTime = static_cast<uint32_t>(frames) * 100;
    s.soundFrames = soundFrames;
    return Write(s);
}

class QDIAnimationPlayerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The sound coder's transform tables, as the program's start-up
        // builds them.
        qordaInitializeTransformTables();
        BuildDctTables();
        g_now = 1000;
        QDIAnimationPlayer::SetClock(FakeClock, nullptr);
    }
    void TearDown() override { QDIAnimationPlayer::SetClock(nullptr, nullptr); }
};

} // namespace

TEST_F(QDIAnimationPlayerTest, FramesWithoutSoundArePacedByTheTimer)
{
    const Bytes bytes = Animation(12, 4);
    ASSERT_FALSE(bytes.empty());
    LegacyQdiFile::ReadFile file(bytes);
    RecordingPlayer player;
    ASSERT_EQ(player.OpenPlayer(&file.file, nullptr, 0, 0), 0);
    EXPECT_TRUE(player.IsKindOf(&NWaveStreamBuffer::m_RuntimeClass));
    EXPECT_EQ(player.DynamicCast(&NWaveStreamBuffer::m_RuntimeClass), player.GetSoundStream());
    ASSERT_EQ(player.Play(nullptr, 0, 0, nullptr, 0, nullptr), 0);
    ASSERT_EQ(player.shown.size(), 12u);
    for (size_t i = 0; i < player.shown.size(); ++i)
    {
        EXPECT_EQ(player.shown[i].frame, int32_t(i));
        EXPECT_EQ(player.shown[i].time, 1000 + 100 * i) << i;
    }
}

TEST_F(QDIAnimationPlayerTest, TheEndFrameStopsAfterTheFrameBeforeIt)
{
    LegacyQdiFile::ReadFile file(Animation(20, 4));
    RecordingPlayer player;
    ASSERT_EQ(player.OpenPlayer(&file.file, nullptr, 0, 0), 0);
    ASSERT_EQ(player.PlayTo(10, nullptr, 0, 0, nullptr, 0, nullptr), 0);
    ASSERT_FALSE(player.shown.empty());
    EXPECT_EQ(player.shown.back().frame, 9);
    EXPECT_EQ(player.shown.size(), 10u);
}

TEST_F(QDIAnimationPlayerTest, ALatePlayerSkipsButNeverWithFlag4)
{
    const Bytes bytes = Animation(24, 4);
    {
        LegacyQdiFile::ReadFile file(bytes);
        RecordingPlayer player;
        ASSERT_EQ(player.OpenPlayer(&file.file, nullptr, 0, 0), 0);
        player.lateFrame = 2;
        player.lateBy = 1000; // ten frames late, past the key-frame distance
        ASSERT_EQ(player.Play(nullptr, 0, 0, nullptr, 0, nullptr), 0);
        const std::vector<int32_t> frames = player.Frames();
        ASSERT_GE(frames.size(), 4u);
        EXPECT_EQ(frames[2], 2);
        // The jump lands after the last key frame within reach (8, the
        // frame after it decoded from it).
        EXPECT_GT(frames[3], 4);
        EXPECT_TRUE(player.IsKeyFrame(static_cast<uint32_t>(frames[3]) - 1) ||
                    player.IsKeyFrame(static_cast<uint32_t>(frames[3])))
            << frames[3];
        EXPECT_LT(frames.size(), 24u);
        EXPECT_EQ(frames.back(), 23);
    }
    {
        LegacyQdiFile::ReadFile file(bytes);
        RecordingPlayer player;
        ASSERT_EQ(player.OpenPlayer(&file.file, nullptr, 0, 0), 0);
        player.lateFrame = 2;
        player.lateBy = 1000;
        ASSERT_EQ(player.Play(nullptr, 0, 0, nullptr, QDIAnimationPlayer::playNeverSkip, nullptr), 0);
        const std::vector<int32_t> frames = player.Frames();
        ASSERT_EQ(frames.size(), 24u);
        for (size_t i = 0; i < frames.size(); ++i)
            EXPECT_EQ(frames[i], int32_t(i));
        // Late frames come without waiting.
        EXPECT_EQ(player.shown[3].time, player.shown[2].time + 1000);
    }
}

TEST_F(QDIAnimationPlayerTest, StopFromAnotherThreadGivesATimeOutAndPlayWorksAgain)
{
    LegacyQdiFile::ReadFile file(Animation(12, 4));
    RecordingPlayer player;
    ASSERT_EQ(player.OpenPlayer(&file.file, nullptr, 0, 0), 0);
    player.stopAtFrame = 3;
    EXPECT_EQ(player.Play(nullptr, 0, 0, nullptr, 0, nullptr), 4);
    EXPECT_EQ(player.Frames().back(), 3);
    // The request is read once per frame: the next frame was decoded.
    const int32_t resumeAt = player.GetCurrentFrame();
    EXPECT_GE(resumeAt, 3);
    player.stopAtFrame = -1;
    player.shown.clear();
    EXPECT_EQ(player.Play(nullptr, 0, 0, nullptr, 0, nullptr), 0);
    ASSERT_FALSE(player.shown.empty());
    EXPECT_EQ(player.shown.front().frame, resumeAt);
    EXPECT_EQ(player.shown.back().frame, 11);
}

TEST_F(QDIAnimationPlayerTest, TheSoundIsFedToTheMixerAndIsTheClock)
{
    // 2205 samples per frame: 100 ms at 22050 Hz.
    LegacyQdiFile::ReadFile file(Animation(10, 4, 2205));
    NStreamBuffer output;
    NWaveMixingServer mixer;
    ASSERT_EQ(mixer.OpenStream(&output, 100, 33, 22050, 2, 16), 0);
    RecordingPlayer player;
    player.render = &mixer;
    ASSERT_EQ(player.OpenPlayer(&file.file, &mixer, 0, 0), 0);
    ASSERT_NE(player.GetSoundStream()->GetFormat(), nullptr);
    EXPECT_EQ(player.GetSoundStream()->GetFormat()->nSamplesPerSec, 22050u);
    ASSERT_EQ(player.Play(nullptr, 0, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(player.Frames().size(), 10u);
    EXPECT_EQ(player.Frames().back(), 9);
    // The mixer heard the sound: something other than silence came out.
    std::vector<int16_t> samples(output.GetLength() / 2);
    output.Read(samples.data(), static_cast<uint32_t>(samples.size() * 2));
    bool heard = false;
    for (int16_t v : samples)
        heard = heard || v != 0;
    EXPECT_TRUE(heard);
    EXPECT_EQ(player.GetQueuedHeaderCount(), 0u);
    EXPECT_EQ(mixer.GetChannelCount(), 0u);
}

TEST_F(QDIAnimationPlayerTest, DrawsIntoAHiddenWindowWithGdi)
{
    LegacyQdiFile::ReadFile file(Animation(3, 0));
    struct NoSleep : QDIAnimationPlayer
    {
        NSLResult Wait(uint32_t ms) override
        {
            g_now += ms;
            return 0;
        }
    } player;
    HWND window = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 64, 64, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(player.OpenPlayer(&file.file, nullptr, 0, 0), 0);
    EXPECT_EQ(player.Play(window, 0, 0, nullptr, QDIAnimationPlayer::playPumpMessages, nullptr), 0);
    EXPECT_EQ(player.GetCurrentFrame(), 2);
    DestroyWindow(window);
}
