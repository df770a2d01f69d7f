// The QVD media player over movies written by the media-file writer and a
// recording device player installed with the device-player factory: the
// frames shown and notified in order, the end of play, loops, pause and
// restart with the sound restarting at the frame's sample, seeks, late
// frames, clones, the view flags with a test window, the picture drawn into
// the software paint buffer, and stops and loop points that meet the sound
// stream thread while the engine-wide mutex is held.  Timing is asserted
// through frame sequences and call orders only.
#include "base/nsl_win32.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_buffer.h"
#include "common/kovaragl/media/kgl_media_platform.h"
#include "common/kovaragl/media/kgl_qvd_media_player.h"
#include "common/kovaragl/media/kgl_qvd_media_stream.h"
#include "tests/support/kovaragl/qvd_movie_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace KovaraGL;
using namespace QVDTest;

namespace {

// A streaming device that keeps what it is given.  With a stream thread it
// asks its listener for samples every millisecond while playing, and Stop
// waits for that thread, as the DirectSound player's does.
class StreamDevice : public KGLSoundPlayerInterface
{
public:
    explicit StreamDevice(bool threaded) : m_threaded(threaded) {}
    ~StreamDevice() override { Stop(); }

    int Open(const KGLSoundFormat &format) override
    {
        m_format = format;
        return 0;
    }
    int Close() override { return Stop(); }
    int WriteStatic(const void *, uint32_t) override { return 1; }
    int PrepareStream(uint32_t) override { return 0; }
    uint32_t Write(const void *p, uint32_t n) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_bytes.insert(m_bytes.end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
        return n;
    }
    int Play(int64_t) override
    {
        Stop();
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_plays.push_back(m_bytes.size());
        }
        if (m_threaded)
        {
            m_stop = false;
            m_thread = std::thread([this]() {
                while (!m_stop)
                {
                    if (m_pListener != nullptr)
                        m_pListener->OnStream(this);
                    MediaPlatform::SleepFor(1);
                }
            });
        }
        return 0;
    }
    int Stop() override
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return 0;
    }
    int Pause() override { return 0; }
    int Restart() override { return 0; }
    int GetVolume(float *v, uint32_t n) override
    {
        for (uint32_t i = 0; i < n; ++i)
            v[i] = m_volume;
        return 0;
    }
    int SetVolume(const float *v, uint32_t n) override
    {
        if (n != 0)
            m_volume = v[0];
        return 0;
    }
    bool IsPlaying() override { return m_thread.joinable(); }
    bool IsPaused() override { return false; }
    int64_t GetPlayingPosition() override { return 0; }
    int SeekPosition(int64_t) override { return 1; }

    // The bytes written since the last Play.
    Bytes SinceLastPlay()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_plays.empty() ? Bytes() : Bytes(m_bytes.begin() + m_plays.back(), m_bytes.end());
    }

    KGLSoundFormat m_format = {};
    float m_volume = 1.0f;

private:
    bool m_threaded;
    std::mutex m_lock;
    Bytes m_bytes;
    std::vector<size_t> m_plays;
    std::atomic<bool> m_stop{true};
    std::thread m_thread;
};

struct Devices
{
    bool threaded = false;
    std::vector<StreamDevice *> made;
};

KGLSoundPlayerInterface *MakeDevice(void *pContext)
{
    Devices *pDevices = static_cast<Devices *>(pContext);
    pDevices->made.push_back(new StreamDevice(pDevices->threaded));
    return pDevices->made.back();
}

// Notes every frame notified (its number and the number painted in the
// picture) and every end of play.  An optional delay makes it slow.
class Listener : public KGLMediaPlayerFrameNotification
{
public:
    void OnFrameUpdated(KGLMediaPlayerInterface *pPlayer) override
    {
        KGLQVDMediaPlayer *p = static_cast<KGLQVDMediaPlayer *>(pPlayer);
        const int64_t number = m_readPictures ? ReadNumber(p->GetCurrentImage()) : -1;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_frames.push_back(static_cast<int64_t>(p->GetCurrentFrame()));
            m_numbers.push_back(number);
        }
        if (m_delayMs != 0)
            MediaPlatform::SleepFor(m_delayMs);
    }
    void OnPlayFinished(KGLMediaPlayerInterface *) override { ++m_finished; }

    std::vector<int64_t> Frames()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_frames;
    }
    std::vector<int64_t> Numbers()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_numbers;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_frames.size();
    }

    std::atomic<int> m_finished{0};
    uint32_t m_delayMs = 0;
    bool m_readPictures = true;

private:
    std::mutex m_lock;
    std::vector<int64_t> m_frames;
    std::vector<int64_t> m_numbers;
};

// Polls the condition every 2 ms for at most the milliseconds.
bool WaitFor(const std::function<bool()> &condition, int nMilliseconds = 20000)
{
    for (int waited = 0; waited < nMilliseconds; waited += 2)
    {
        if (condition())
            return true;
        MediaPlatform::SleepFor(2);
    }
    return condition();
}

std::vector<int64_t> Sequence(int64_t from, int64_t to)
{
    std::vector<int64_t> v;
    for (int64_t i = from; i < to; ++i)
        v.push_back(i);
    return v;
}

MovieSpec Spec(bool lossy, uint32_t frames, uint32_t duration, bool sound = false)
{
    MovieSpec spec;
    spec.lossy = lossy;
    spec.frames = frames;
    spec.duration = duration;
    spec.sound = sound;
    return spec;
}

class QVDMediaPlayerTest : public ::testing::Test
{
protected:
    void SetUp() override { KGLSoundPlayer::SetDevicePlayerFactory(&MakeDevice, &m_devices); }
    void TearDown() override { KGLSoundPlayer::SetDevicePlayerFactory(nullptr, nullptr); }

    // Opens a memory copy of the movie, owned by the player.
    static int Open(KGLQVDMediaPlayer &player, const Bytes &movie)
    {
        return player.OpenFile(MemoryFile(movie), true, 0);
    }
    StreamDevice *Device(KGLQVDMediaPlayer &player)
    {
        return static_cast<StreamDevice *>(player.GetSoundPlayer().GetDevicePlayer());
    }

    Devices m_devices;
};

// The frame numbers of the movie's bidirectional frames.
std::vector<int64_t> BidirectionalFrames(const Bytes &movie)
{
    std::vector<int64_t> frames;
    int64_t number = 0;
    for (const StreamChunk &chunk : StreamChunks(movie))
    {
        if (chunk.id != "ImageFrm" && chunk.id != "DiffeFrm")
            continue;
        if (chunk.id == "DiffeFrm" && chunk.body.size() >= 2 && (chunk.body[1] & 2) != 0)
            frames.push_back(number);
        ++number;
    }
    return frames;
}

} // namespace

TEST_F(QVDMediaPlayerTest, PlaysEveryFrameOnceAndFinishes)
{
    KGLQVDMediaPlayer player;
    int32_t w = 0, h = 0;
    EXPECT_EQ(1, player.GetVideoSize(&w, &h));
    EXPECT_EQ(1, player.Play(0));
    ASSERT_EQ(0, Open(player, WriteMovie(Spec(true, 30, 0))));
    EXPECT_EQ(KGLQVDMediaPlayer::stateOpen, player.GetState());
    ASSERT_EQ(0, player.GetVideoSize(&w, &h));
    EXPECT_EQ(64, w);
    EXPECT_EQ(48, h);
    EXPECT_EQ(1000u, player.GetSampleFrequency());
    Listener listener;
    EXPECT_EQ(nullptr, player.SetFrameNotification(&listener));
    ASSERT_EQ(0, player.Play(0));
    ASSERT_TRUE(WaitFor([&]() { return listener.m_finished == 1 && !player.IsPlaying(); }));
    EXPECT_EQ(Sequence(0, 30), listener.Frames());
    EXPECT_EQ(Sequence(0, 30), listener.Numbers());
    EXPECT_EQ(1, listener.m_finished);
    EXPECT_EQ(KGLQVDMediaPlayer::statePlaying, player.GetState());
    EXPECT_EQ(0, player.Stop());
    EXPECT_EQ(KGLQVDMediaPlayer::stateOpen, player.GetState());
    EXPECT_EQ(1, player.Stop());
    EXPECT_EQ(&listener, player.SetFrameNotification(nullptr));
    EXPECT_EQ(0, player.Close());
    EXPECT_EQ(KGLQVDMediaPlayer::stateClosed, player.GetState());
}

TEST_F(QVDMediaPlayerTest, LoopsFromTheStartOrFromTheLoopStart)
{
    // 30 lossless frames of 10 ms: the loop start of 100 ms is frame 10.
    const Bytes movie = WriteMovie(Spec(false, 30, 300));
    const struct
    {
        int64_t start;
        int64_t from;
    } cases[] = {{-1, 0}, {100, 10}};
    for (const auto &c : cases)
    {
        KGLQVDMediaPlayer player;
        ASSERT_EQ(0, Open(player, movie));
        Listener listener;
        listener.m_readPictures = false;
        player.SetFrameNotification(&listener);
        ASSERT_EQ(0, player.SetLoop(true, c.start, -1));
        ASSERT_EQ(0, player.Play(0));
        const size_t wanted = 30 + 2 * (30 - c.from);
        ASSERT_TRUE(WaitFor([&]() { return listener.Count() >= wanted; })) << c.start;
        ASSERT_EQ(0, player.Stop());
        std::vector<int64_t> expected = Sequence(0, 30);
        for (int round = 0; round < 2; ++round)
            for (int64_t f = c.from; f < 30; ++f)
                expected.push_back(f);
        std::vector<int64_t> frames = listener.Frames();
        frames.resize(wanted);
        EXPECT_EQ(expected, frames) << c.start;
        EXPECT_GE(listener.m_finished, 2) << c.start;
    }
}

TEST_F(QVDMediaPlayerTest, PauseAndRestartContinueAtTheFrameWithItsSound)
{
    // 100 ms frames with 800 samples each.
    const MovieSpec spec = Spec(false, 30, 3000, true);
    const Bytes movie = WriteMovie(spec);
    const Bytes sound = DecodedSound(movie, spec.soundRate);
    ASSERT_EQ(30u * 800 * 2, sound.size());
    KGLQVDMediaPlayer player;
    ASSERT_EQ(0, Open(player, movie));
    Listener listener;
    listener.m_readPictures = false;
    player.SetFrameNotification(&listener);
    ASSERT_EQ(0, player.Play(0));
    ASSERT_TRUE(WaitFor([&]() { return listener.Count() >= 3; }));
    ASSERT_EQ(0, player.Pause());
    EXPECT_TRUE(player.IsPaused());
    EXPECT_TRUE(player.IsPlaying());
    EXPECT_EQ(1, player.Pause());
    const int64_t paused = static_cast<int64_t>(player.GetCurrentFrame());
    const size_t before = listener.Count();
    EXPECT_EQ(paused * 100, player.GetPosition());
    ASSERT_EQ(0, player.Restart());
    EXPECT_FALSE(player.IsPaused());
    ASSERT_TRUE(WaitFor([&]() { return listener.Count() >= before + 2; }));
    ASSERT_EQ(0, player.Stop());
    EXPECT_EQ(paused, listener.Frames()[before]);
    // The sound written since the restart begins at the frame's sample.
    const Bytes restarted = Device(player)->SinceLastPlay();
    const size_t start = size_t(paused) * 800 * 2;
    ASSERT_GE(restarted.size(), 1600u);
    ASSERT_LE(start + restarted.size(), sound.size());
    EXPECT_TRUE(std::equal(restarted.begin(), restarted.end(), sound.begin() + start));
}

TEST_F(QVDMediaPlayerTest, SeekPositionAndClone)
{
    KGLQVDMediaPlayer player;
    ASSERT_EQ(0, Open(player, WriteMovie(Spec(true, 100, 1000))));
    EXPECT_EQ(1000, player.GetTotalLength());
    player.SeekPosition(500);
    EXPECT_EQ(50u, player.GetCurrentFrame());
    EXPECT_EQ(50, ReadNumber(player.GetCurrentImage()));
    EXPECT_EQ(500, player.GetPosition());

    KGLAudioPlayerInterface *pClone = player.ClonePlayer();
    ASSERT_NE(nullptr, pClone);
    KGLQVDMediaPlayer *pPlayer = static_cast<KGLQVDMediaPlayer *>(pClone);
    EXPECT_EQ(player.GetMutex(), pPlayer->GetMutex());
    EXPECT_EQ(1000, pPlayer->GetTotalLength());
    EXPECT_EQ(0, pPlayer->GetPosition());
    pPlayer->SeekPosition(730);
    EXPECT_EQ(73, ReadNumber(pPlayer->GetCurrentImage()));
    // The clone has its own file: the source closing does not touch it.
    player.Close();
    pPlayer->SeekPosition(120);
    EXPECT_EQ(12, ReadNumber(pPlayer->GetCurrentImage()));
    KGLVideoInputStream *pVideo = pPlayer->GetVideoInputStream();
    ASSERT_NE(nullptr, pVideo);
    EXPECT_EQ(100u, pVideo->GetVideoLength());
    delete pClone;
}

TEST_F(QVDMediaPlayerTest, LateFramesDropOnlyPendingBidirectionalFrames)
{
    // A listener slower than the 10 ms frames makes the thread late.
    for (bool lossy : {true, false})
    {
        const Bytes movie = WriteMovie(Spec(lossy, 30, 300));
        KGLQVDMediaPlayer player;
        ASSERT_EQ(0, Open(player, movie));
        Listener listener;
        listener.m_delayMs = 25;
        listener.m_readPictures = false;
        player.SetFrameNotification(&listener);
        ASSERT_EQ(0, player.Play(0));
        ASSERT_TRUE(WaitFor([&]() { return listener.m_finished == 1 && !player.IsPlaying(); }, 30000));
        player.Stop();
        const std::vector<int64_t> frames = listener.Frames();
        if (!lossy)
        {
            EXPECT_EQ(Sequence(0, 30), frames);
            continue;
        }
        const std::vector<int64_t> bidirectional = BidirectionalFrames(movie);
        ASSERT_FALSE(bidirectional.empty());
        size_t at = 0;
        size_t dropped = 0;
        for (int64_t f = 0; f < 30; ++f)
        {
            if (at < frames.size() && frames[at] == f)
            {
                ++at;
                continue;
            }
            ++dropped;
            EXPECT_NE(bidirectional.end(), std::find(bidirectional.begin(), bidirectional.end(), f))
                << "reference frame " << f << " dropped";
        }
        EXPECT_EQ(frames.size(), at) << "frames out of order";
        EXPECT_GT(dropped, 0u);
    }
}

namespace {

// A window that notes the view calls of the playback thread.
class ViewWindow : public KGLAbstractWindow
{
public:
    int PostUpdate(const KGLImageRect *) override { return Note("post"); }
    int UpdateWindow(UpdateParameter *) override { return Note("update"); }
    int CaptureMouse() override { return 1; }
    int ReleaseMouse() override { return 1; }
    K3DRenderContextInterface *GetRenderContext(int) override
    {
        Note("context");
        return nullptr;
    }
    void ReleaseRenderContext(K3DRenderContextInterface *) override {}
    K3DRenderDevice *GetRenderDevice() override { return nullptr; }
    HWND__ *GetWindowHandle() override { return nullptr; }

    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls;
    }

private:
    int Note(const char *what)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.push_back(what);
        return 0;
    }
    std::mutex m_lock;
    std::vector<std::string> m_calls;
};

} // namespace

TEST_F(QVDMediaPlayerTest, ViewFlagsChooseHowEachFrameReachesTheWindow)
{
    const Bytes movie = WriteMovie(Spec(false, 10, 0));
    const struct
    {
        uint32_t flags;
        std::vector<std::string> perFrame;
    } cases[] = {
        {1, {"post"}},
        {2, {"update"}},
        {3, {"post", "update"}},
        {0, {"context"}},
    };
    for (const auto &c : cases)
    {
        KGLQVDMediaPlayer player;
        ASSERT_EQ(0, Open(player, movie));
        ViewWindow window;
        Listener listener;
        listener.m_readPictures = false;
        player.SetFrameNotification(&listener);
        ASSERT_EQ(0, player.SetVideoView(&window, 0, 0, 64, 48, c.flags, 0));
        ASSERT_EQ(0, player.Play(0));
        ASSERT_TRUE(WaitFor([&]() { return listener.m_finished == 1 && !player.IsPlaying(); })) << c.flags;
        player.Stop();
        std::vector<std::string> expected;
        for (int f = 0; f < 10; ++f)
            expected.insert(expected.end(), c.perFrame.begin(), c.perFrame.end());
        EXPECT_EQ(expected, window.Calls()) << c.flags;
    }
}

TEST_F(QVDMediaPlayerTest, DrawVideoScalesTheFrameIntoAPaintBuffer)
{
    // One lossless frame of 8 x 8 flat squares of 8 pixels, drawn at twice
    // its size: the centre of every 16 x 16 square has the source colour.
    auto colour = [](int sx, int sy) {
        return 0xFF000000u | uint32_t(sx * 32 + 7) << 16 | uint32_t(sy * 32 + 3) << 8 | 0x5A;
    };
    MovieSpec spec = Spec(false, 1, 0);
    spec.width = 64;
    spec.height = 64;
    spec.painter = [&](KGLImage &image, uint32_t) {
        image.CreateImage(64, 64, formatRGB, 32, 0, 1, 0);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                image.SetPixelColor(x, y, colour(x / 8, y / 8));
    };
    // The target outlives the paint buffer attached to it.
    KGLSmartImage target;
    KGLQVDMediaPlayer player;
    KGLPaintBuffer buffer;
    EXPECT_EQ(1, player.DrawVideo(&buffer, 0, 0, 128, 128, 0, 0));
    ASSERT_EQ(0, Open(player, WriteMovie(spec)));
    KGLImageInfo info;
    info.format = formatARGB;
    info.depth = 32;
    info.width = 128;
    info.height = 128;
    info.pitchPixel = 4;
    info.pitchLine = 128 * 4;
    ASSERT_EQ(0, target.CreateBuffer(&info, 0, 1, 0));
    ASSERT_EQ(0, buffer.AttachTargetImage(&target, nullptr, nullptr));
    ASSERT_EQ(0, buffer.FillClearTarget(0xFF000000u, 0));
    const std::vector<uint32_t> frame = Pixels(player.GetCurrentImage());
    ASSERT_EQ(64u * 64u, frame.size());
    EXPECT_EQ(colour(1, 2) & 0xFFFFFFu, frame[20 * 64 + 12] & 0xFFFFFFu);
    ASSERT_EQ(0, player.DrawVideo(&buffer, 0, 0, 128, 128, 0, 0));
    const std::vector<uint32_t> pixels = Pixels(&target);
    ASSERT_EQ(128u * 128u, pixels.size());
    for (int sy = 0; sy < 8; ++sy)
        for (int sx = 0; sx < 8; ++sx)
        {
            const uint32_t got = pixels[size_t(sy * 16 + 8) * 128 + sx * 16 + 8];
            EXPECT_EQ(colour(sx, sy) & 0xFFFFFFu, got & 0xFFFFFFu) << sx << "," << sy;
        }
}

namespace {

// Runs the job on a thread of its own; a job that does not end within 5 s
// fails the test and ends the process, since the thread cannot be undone.
void WithinWatchdog(const std::function<void()> &job, const char *pszWhat, int round)
{
    std::atomic<bool> finished{false};
    std::thread worker([&]() {
        job();
        finished = true;
    });
    if (!WaitFor([&]() { return finished.load(); }, 60000))
    {
        ADD_FAILURE() << pszWhat << " hung in round " << round;
        std::fflush(nullptr);
        std::_Exit(3);
    }
    worker.join();
}

} // namespace

TEST_F(QVDMediaPlayerTest, StopsAndLoopPointsNeverWaitOnTheSoundThread)
{
    m_devices.threaded = true;
    MovieSpec spec = Spec(false, 5, 0, true);
    spec.width = 16;
    spec.height = 16;
    KGLQVDMediaPlayer player;
    ASSERT_EQ(0, Open(player, WriteMovie(spec)));
    Listener listener;
    listener.m_readPictures = false;
    player.SetFrameNotification(&listener);
    ASSERT_EQ(0, player.SetLoop(true, -1, -1));
    KSystem::KSharableMutex *pGlobal = MediaPlatform::GetGlobalMutex();
    for (int round = 0; round < 200; ++round)
    {
        // A loop point while the sound thread streams, then a stop from a
        // thread holding the engine-wide mutex.
        const int loops = listener.m_finished;
        ASSERT_EQ(0, player.Play(0)) << round;
        WithinWatchdog([&]() { WaitFor([&]() { return listener.m_finished > loops; }, 4000); }, "loop", round);
        ASSERT_GT(listener.m_finished, loops) << round;
        WithinWatchdog(
            [&]() {
                MediaPlatform::HoldSharableMutexFor(pGlobal, 0xFFFFFFFFu);
                player.Stop();
                MediaPlatform::ReleaseSharableMutex(pGlobal);
            },
            "stop", round);
        ASSERT_EQ(KGLQVDMediaPlayer::stateOpen, player.GetState()) << round;
    }
}
