// The canvas media tracks and the canvas text: the media time from the
// composition clock, the bytes a sound output receives (from a start, after
// a jump, past the end, while the output stalls), volume and pan, the movie
// frame shown at a time, and the text's image, its cache and its settings.
#include <gtest/gtest.h>

#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/media/kgl_audio_player_interface.h"
#include "common/kovaragl/media/kgl_media_stream.h"
#include "tests/support/threed_composer/recording_sound_output.h"
#include "threed/composer/extra/k3d_canvas_media_tracks.h"
#include "threed/composer/extra/k3d_canvas_serializer.h"
#include "threed/composer/extra/k3d_canvas_text.h"
#include "threed/composer/k3d_composer_sequencer.h"
#include "threed/composer/k3d_composer_space.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace KovaraGL;
typedef K3DSceneComposer SC;

namespace {

// The sample rate behind the expected numbers in the audio tests: 0.1 s is 4,410 frames, and one
// second of 16-bit stereo is 44,100 * 4 = 176,400 bytes.
constexpr uint32_t kRate = 44100;
// Counted in frames, not bytes: 3,969,000 of them, four bytes each.
constexpr uint64_t kLength = 90ull * kRate;

// 16-bit stereo whose frame i holds (i & 0xFFFF, ~i & 0xFFFF), 90 seconds.
int16_t LeftOf(uint64_t i)
{
    // The value wraps after 65,536 frames, about 1.49 s, so two places exactly that far apart look
    // alike. Neighbouring frames differ, which is enough to reveal a gap or a repeat.
    return (int16_t)(uint16_t)(i & 0xFFFF);
}
int16_t RightOf(uint64_t i)
{
    // The complement of the left sample, so the two samples of a frame are not both zero: frame 0
    // is (0, -1) and frame 65,535 is (-1, 0). A source frame can therefore not pass for silence.
    return (int16_t)(uint16_t)(~i & 0xFFFF);
}

// Serves the computed samples from a position that reads advance and seeks replace, and keeps a
// tally of both, so a test can check what was delivered and how much decoding it cost.
class CountingStream : public KGLAudioInputStream
{
public:
    int GetAudioFormat(KGLSoundFormat *p) override
    {
        *p = KGLSoundFormat{KGLSoundFormat::formatPCM, kRate, 2, 16};
        return 0;
    }
    int GetAudioOptinalInfo(KGLMediaOptionalInfo *) override { return 1; }
    uint64_t GetAudioLength() override { return kLength; }
    // The count n and the result are in frames, so the buffer must hold 4 * n bytes. At the end
    // the result is short, and from there on it is 0; the rest of the buffer stays untouched.
    uint32_t ReadAudio(void *pBuffer, uint32_t n) override
    {
        int16_t *p = static_cast<int16_t *>(pBuffer);
        uint32_t m = 0;
        for (; m < n && next < kLength; ++m, ++next)
        {
            p[2 * m] = LeftOf(next);
            p[2 * m + 1] = RightOf(next);
        }
        // Seeking does not reset this sum, so a test can bound the whole decoding work of a track
        // across its jumps.
        decoded += m;
        return m;
    }
    // Takes the position as it comes, without clamping. A position at or past the length makes the
    // next read return 0 frames.
    int SeekAudio(uint64_t n) override
    {
        seeks.push_back(n);
        next = n;
        return 0;
    }
    // The frame the next read delivers first.
    uint64_t next = 0;
    uint64_t decoded = 0;
    // The requested positions in the order of the calls; the tests look at the first one to see
    // where a start landed.
    std::vector<uint64_t> seeks;
};

// The player object a track duplicates its asset into.
class StreamPlayer : public KGLAudioPlayerInterface
{
public:
    int Open(const wchar_t *, int64_t, KSystem::KEnvironmentInterface *) override { return 1; }
    int OpenFile(KSystem::KFileInterface *, bool, int64_t) override { return 1; }
    // A clone begins with its own stream at frame 0 and empty tallies. It shares nothing with the
    // player it came from, so counts seen through one say nothing about the other.
    KGLAudioPlayerInterface *ClonePlayer() override { return new StreamPlayer; }
    int Close() override { return 0; }
    int Play(int64_t) override { return 0; }
    int Stop() override { return 0; }
    int SetLoop(bool, int64_t, int64_t) override { return 0; }
    int Pause() override { return 0; }
    int Restart() override { return 0; }
    int GetVolume(float *, uint32_t) override { return 1; }
    int SetVolume(const float *, uint32_t) override { return 0; }
    bool IsPlaying() override { return false; }
    bool IsPaused() override { return false; }
    uint32_t GetSampleFrequency() override { return kRate; }
    int64_t GetTotalLength() override { return (int64_t)kLength; }
    int64_t GetPosition() override { return 0; }
    void SeekPosition(int64_t) override {}
    // The stream is a member of the player, so this pointer is valid only as long as the player
    // is.
    KGLAudioInputStream *GetAudioInputStream() override { return &stream; }
    void ReservedHook(uint32_t) override {}
    void SetMutex(KSystem::KSharableMutex *) override {}
    CountingStream stream;
};

// An audio track playing a player object of the test's.
class TestTrack : public K3DCanvasAudioTrackController
{
public:
    // Hands a new player straight to the track, without an asset record, and returns it so that
    // the test can read the stream's tallies. The tests do not delete it and use it only while the
    // track exists.
    StreamPlayer *Adopt()
    {
        StreamPlayer *pPlayer = new StreamPlayer;
        TakePlayer(pPlayer);
        return pPlayer;
    }
};

// The frames of a video whose frame i is filled with the colour i.
class ColourVideo : public KGLVideoInputStream
{
public:
    int GetImageFormat(KGLImageInfo *p) override
    {
        p->format = 0x4000001;
        p->depth = 32;
        p->width = 4;
        p->height = 4;
        return 0;
    }
    int GetVideoOptinalInfo(KGLMediaOptionalInfo *) override { return 1; }
    uint64_t GetVideoLength() override { return frames; }
    int64_t GetVideoDuration() override { return duration; }
    // Writes the frame number into each pixel as its 32-bit colour, so that one pixel read back
    // tells which frame was decoded. It then moves on by one, so reading in order needs no seek.
    int ReadFrame(const KGLImageInfo *pInfo, void *pPixels) override
    {
        // Rows are stepped by pitchLine, because a row in the target buffer may be longer than
        // width * 4 bytes.
        uint8_t *pRow = static_cast<uint8_t *>(pPixels);
        for (int32_t y = 0; y < pInfo->height; ++y, pRow += pInfo->pitchLine)
            for (int32_t x = 0; x < pInfo->width; ++x)
                std::memcpy(pRow + 4 * x, &next, 4);
        ++reads;
        ++next;
        return 0;
    }
    int SeekFrame(uint64_t n) override
    {
        next = (uint32_t)n;
        ++seeks;
        return 0;
    }
    uint64_t frames = 0;
    // In milliseconds: 300 frames over 10,000 make the 30 frames per second the movie test
    // expects.
    int64_t duration = 0;
    uint32_t next = 0;
    int reads = 0;
    int seeks = 0;
};

class TestMovie : public K3DCanvasMovieTrackController
{
public:
    // Puts the track into the state of an opened movie by filling the base class's members
    // directly. The video stays the test's own and has to outlive its use by the track.
    void Adopt(ColourVideo *pVideo)
    {
        m_pVideo = pVideo;
        pVideo->GetImageFormat(&m_frameFormat);
        m_pFrame = new KGLImage;
        m_pFrame->CreateBuffer(&m_frameFormat, 0, 0, 0);
        // No real frame has this number, so the first SyncVideo cannot take the still empty
        // picture for the frame it wants.
        m_nLastFrame = UINT64_MAX;
    }
    // Reads the first pixel only, which is enough because ColourVideo fills a frame with a single
    // value.
    uint32_t ShownColour()
    {
        KGLImageInfo info;
        const uint8_t *p = m_pFrame->LockBuffer(&info, 1, nullptr);
        uint32_t n = 0;
        std::memcpy(&n, p, 4);
        m_pFrame->UnlockBuffer(1);
        return n;
    }
    // The video is an object on the test's stack. Clearing the pointer here, before the base
    // destructor runs, keeps that destructor from reaching it.
    ~TestMovie() override { m_pVideo = nullptr; }
};

// Notes the media operations a track is driven through.
class MediaProbe : public K3DCanvasBasicMediaController
{
public:
    MediaProbe() : K3DCanvasBasicMediaController(L"probe") {}
    void StartMedia(double t) override { calls.push_back("start " + Text(t)); }
    void StopMedia() override { calls.push_back("stop"); }
    void UpdateMedia(double t) override { calls.push_back("update " + Text(t)); }
    // Four decimals hide rounding noise in the computed times, so the calls can be compared as
    // plain strings.
    static std::string Text(double t)
    {
        char sz[32];
        std::snprintf(sz, sizeof(sz), "%.4f", t);
        return sz;
    }
    std::vector<std::string> calls;
};

// The members refer to the ones above them: the composer to the manager, the composition to the
// composer and the info. Their order here is their order of construction, so it must not change.
struct TrackFixture
{
    K3DCompositionManager manager;
    SC composer{&manager};
    SC::CompositionInfo info;
    SC::Composition composition{&composer, &info, nullptr, 0};
    K3DCanvasSerializer *pCanvas = new K3DCanvasSerializer;
    TrackFixture() { composition.GetSpace()->AddItem(pCanvas); }
    // The destructor body runs before the members are destroyed, so the canvas goes while the
    // composition it was added to still exists.
    ~TrackFixture() { delete pCanvas; }
};

// The bytes of frames [first, first + count) of the counting source.
std::vector<uint8_t> SourceBytes(uint64_t first, uint64_t count)
{
    std::vector<uint8_t> bytes(count * 4);
    for (uint64_t i = 0; i < count; ++i)
    {
        // Left before right, in the machine's own byte order, which is how CountingStream lays out
        // its frames. The two must stay alike for the byte comparisons to hold.
        const int16_t pair[2] = {LeftOf(first + i), RightOf(first + i)};
        std::memcpy(&bytes[i * 4], pair, 4);
    }
    return bytes;
}

} // namespace

// Drives a probe through plays, a jump, stops and a switch-off, and compares the logged calls. The
// media time is the start position plus the frame divided by the frame rate, here 60 per second.
TEST(ComposerCanvasMedia, MediaTimeFollowsTheCompositionClock)
{
    TrackFixture f;
    MediaProbe *pProbe = new MediaProbe;
    f.pCanvas->AddController(pProbe);
    // Parameter 8 is the start position in seconds and parameter 7 the playing switch. Frame 90
    // then gives 2.0 + 90 / 60 = 3.5.
    pProbe->SetParameterReal(8, 2.0);
    pProbe->LateAdvance(f.pCanvas, 90, SC::Composition::modePlay);
    pProbe->LateAdvance(f.pCanvas, 96, SC::Composition::modePlay);
    // A jump does not restart a started track.
    pProbe->LateAdvance(f.pCanvas, 30, SC::Composition::modeJump);
    // The two spellings together log a single stop, and the next advance starts the track again,
    // at 2.0 + 120 / 60 = 4.0.
    pProbe->OnCommand(L"StopItem", 0, 0, 0);
    pProbe->OnCommand(L"stopitem", 0, 0, 0);
    pProbe->LateAdvance(f.pCanvas, 120, SC::Composition::modePlay);
    // The initial mode stops the running track and then shows the picture of that time, hence a
    // stop followed by an update at 4.0 in the expected calls.
    pProbe->LateAdvance(f.pCanvas, 120, SC::Composition::modeInitial);
    pProbe->SetParameterBool(7, false);
    // With the switch off the clock no longer counts: frame 150 gives an update at the start
    // position 2.0, not at 4.5.
    pProbe->LateAdvance(f.pCanvas, 150, SC::Composition::modePlay);
    const std::vector<std::string> expected = {"start 3.5000", "update 3.6000", "update 2.5000", "stop",
                                               "start 4.0000", "stop",          "update 4.0000", "update 2.0000"};
    EXPECT_EQ(expected, pProbe->calls);

    // Without a frame rate the time stays at the start.
    f.info.SetFrameRate(0, 1);
    pProbe->calls.clear();
    pProbe->SetParameterBool(7, true);
    // At 60 frames per second this would be 12.0 s. A rate of 0 has no seconds per frame, so only
    // the start position 2.0 is left.
    pProbe->LateAdvance(f.pCanvas, 600, SC::Composition::modePlay);
    EXPECT_EQ(std::vector<std::string>{"start 2.0000"}, pProbe->calls);
    // Outside a composition nothing happens.
    MediaProbe loose;
    loose.LateAdvance(nullptr, 10, SC::Composition::modePlay);
    EXPECT_TRUE(loose.calls.empty());
}

TEST(ComposerCanvasMedia, SampleOfTimeCountsNegativeTimesAsZero)
{
    // 2.0 s * 44,100 = 88,200, the frame the start tests below begin their comparison at.
    EXPECT_EQ(88200u, K3DCanvasBasicMediaController::SampleOfTime(2.0, kRate));
    EXPECT_EQ(0u, K3DCanvasBasicMediaController::SampleOfTime(-3.0, kRate));
    // Converting a NaN to an integer is undefined in C++, so it has to be caught before the cast,
    // as negative times are.
    EXPECT_EQ(0u, K3DCanvasBasicMediaController::SampleOfTime(std::nan(""), kRate));
    // 0.0010004 * 44,100 is about 44.12, and the fraction is dropped.
    EXPECT_EQ(44u, K3DCanvasBasicMediaController::SampleOfTime(0.0010004, kRate));
}

// Follows one track from start to stop: the range learned from the source, the order of the
// output's calls, the bytes fed by two updates, the channel volumes and the close.
TEST(ComposerCanvasMedia, OutputReceivesTheSourceFromTheStartPosition)
{
    nolvix_test::RecordingSoundOutput::Log log;
    // Declared before the track, so the track is destroyed first and the recording output is still
    // installed while the track shuts down.
    nolvix_test::RecordingSoundOutput::Installed installed(log);
    TestTrack track;
    track.Adopt();
    double lo = 0, hi = 0;
    ASSERT_TRUE(track.GetParameterRange(8, lo, hi));
    // The upper limit of the start position is the length of the source: 3,969,000 / 44,100 = 90
    // s.
    EXPECT_EQ(90.0, hi);
    track.StartMedia(2.0);
    ASSERT_TRUE(track.IsOpened());
    EXPECT_EQ(kRate, log.format.frequency);
    EXPECT_EQ((std::vector<std::string>{"open", "prepare", "play"}), log.calls);
    // Fed 0.1 s ahead.
    EXPECT_EQ(SourceBytes(88200, 4410), log.bytes);
    track.UpdateMedia(2.5);
    // The log keeps the bytes of both calls. Up to 2.5 s plus the 0.1 s lead that is 0.6 s, or
    // 26,460 frames, and the comparison fails on a gap or a repeat between the two feeds.
    EXPECT_EQ(SourceBytes(88200, 26460), log.bytes);

    // Parameter 10 is the pan and 9 the volume. Pan -1 at volume 0.5 leaves the left channel at
    // 0.5 and silences the right; pan 0 gives both channels 0.5.
    track.SetParameterReal(10, -1.0);
    track.SetParameterReal(9, 0.5);
    track.UpdateMedia(2.6);
    track.SetParameterReal(10, 0.0);
    track.UpdateMedia(2.7);
    ASSERT_GE(log.volumes.size(), 2u);
    // Compares the last two entries only, so volumes sent earlier, at the start for instance, do
    // not matter.
    EXPECT_EQ((std::vector<float>{0.5f, 0.0f}), log.volumes[log.volumes.size() - 2]);
    EXPECT_EQ((std::vector<float>{0.5f, 0.5f}), log.volumes.back());
    track.StopMedia();
    EXPECT_EQ("close", log.calls.back());
    EXPECT_FALSE(track.IsOpened());
}

TEST(ComposerCanvasMedia, ANegativeStartPlaysFromTheBeginning)
{
    nolvix_test::RecordingSoundOutput::Log log;
    nolvix_test::RecordingSoundOutput::Installed installed(log);
    TestTrack track;
    StreamPlayer *pPlayer = track.Adopt();
    track.StartMedia(-3.0);
    ASSERT_FALSE(pPlayer->stream.seeks.empty());
    // The stream is positioned at frame 0 although the track's time is still 3 s before it.
    EXPECT_EQ(0u, pPlayer->stream.seeks[0]);
    EXPECT_EQ(0u, track.GetQueuedBytes());
    // Not yet past 0: nothing to play; then the first frames.
    track.UpdateMedia(0.0);
    // At 0.0 the lead of 0.1 s reaches frame 4,410, so the sound begins with the first frame and
    // nothing of it is lost to the negative time.
    EXPECT_EQ(SourceBytes(0, 4410), log.bytes);
}

TEST(ComposerCanvasMedia, AJumpForwardDecodesAtMostOneSecondAndResumesAtTheNewTime)
{
    nolvix_test::RecordingSoundOutput::Log log;
    nolvix_test::RecordingSoundOutput::Installed installed(log);
    TestTrack track;
    StreamPlayer *pPlayer = track.Adopt();
    track.StartMedia(0.0);
    // Remembers what the start itself fed, so that only the bytes sent after the jump are looked
    // at below.
    const size_t nBefore = log.bytes.size();
    // Frame 0 to frame 3,000 at 60 fps: 50 s later.
    track.UpdateMedia(50.0);
    // The total over the start and the jump stays under two seconds of frames. Decoding all of the
    // 50 s in between would make it 2,205,000.
    EXPECT_LE(pPlayer->stream.decoded, 2u * kRate);
    EXPECT_LE(track.GetQueuedBytes(), kRate * 4);
    track.UpdateMedia(50.05);
    const std::vector<uint8_t> after(log.bytes.begin() + nBefore, log.bytes.end());
    ASSERT_FALSE(after.empty());
    // 2,209,410 is 50.1 * 44,100, the jump's target plus the 0.1 s lead. The skipped sound is
    // dropped, and what follows is continuous from there.
    EXPECT_EQ(SourceBytes(2209410, after.size() / 4), after);
}

TEST(ComposerCanvasMedia, AStalledOutputKeepsTheQueueWithinOneSecond)
{
    nolvix_test::RecordingSoundOutput::Log log;
    nolvix_test::RecordingSoundOutput::Installed installed(log);
    // The output accepts no bytes, as when its device has stalled, so whatever the track decodes
    // stays in its own queue.
    log.acceptLimit = 0;
    TestTrack track;
    track.Adopt();
    track.StartMedia(0.0);
    for (int i = 1; i <= 300; ++i)
    {
        track.UpdateMedia(i / 60.0);
        // The loop covers 5 s in steps of 1/60 s. An unbounded queue would reach about 882,000
        // bytes; the limit is 176,400, checked after each step so that a short excess shows too.
        ASSERT_LE(track.GetQueuedBytes(), kRate * 4) << i;
    }
    EXPECT_TRUE(log.bytes.empty());
}

TEST(ComposerCanvasMedia, PastTheEndTheOutputReceivesSilence)
{
    nolvix_test::RecordingSoundOutput::Log log;
    nolvix_test::RecordingSoundOutput::Installed installed(log);
    TestTrack track;
    track.Adopt();
    // 89.95 * 44,100 is frame 3,966,795, which leaves 2,205 frames of sound. The 0.1 s lead
    // already reaches past the end here.
    track.StartMedia(89.95);
    track.UpdateMedia(90.2);
    track.UpdateMedia(90.3);
    // 89.95 to 90.4 s: 0.05 s of sound, then silence.
    const size_t nSound = (size_t)(kLength - 3966795) * 4;
    // Something must follow the sound, or the check for silence would pass on nothing. It also
    // keeps the iterator range below inside the log.
    ASSERT_GT(log.bytes.size(), nSound);
    EXPECT_EQ(SourceBytes(3966795, kLength - 3966795),
              std::vector<uint8_t>(log.bytes.begin(), log.bytes.begin() + nSound));
    for (size_t i = nSound; i < log.bytes.size(); ++i)
        ASSERT_EQ(0, log.bytes[i]) << i;
}

TEST(ComposerCanvasMedia, MovieShowsTheFrameOfTheTime)
{
    ColourVideo video;
    video.frames = 300;
    video.duration = 10000;
    TestMovie movie;
    movie.Adopt(&video);
    struct Case
    {
        double t;
        uint32_t frame;
    };
    // The frame is the time * 30, rounded down: 1.02 gives 30.6 and stays at 30, 1.04 gives 31.2
    // and shows 31, 9.99 gives 299.7 and shows 299. The step from 2.5 to -1.0 also goes backwards,
    // to frame 0.
    const Case cases[] = {{0.0, 0}, {1.0, 30}, {1.02, 30}, {1.04, 31}, {2.5, 75}, {-1.0, 0}, {9.99, 299}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.t);
        movie.SyncVideo(c.t);
        EXPECT_EQ(c.frame, movie.GetLastFrame());
        // The number alone could be right while the picture is old, so the pixels are checked as
        // well.
        EXPECT_EQ(c.frame, movie.ShownColour());
    }
    // The next frame decodes without a seek, the same frame not at all.
    const int nSeeks = video.seeks, nReads = video.reads;
    // 10.0 s is frame 300, right after 299, and is read without a seek. Going back to 299 then
    // costs the one seek, which makes one seek and two reads for the pair.
    movie.SyncVideo(10.0);
    movie.SyncVideo(9.99);
    EXPECT_EQ(nSeeks + 1, video.seeks);
    EXPECT_EQ(nReads + 2, video.reads);
    KGLDrawImageParamList list;
    movie.CollectImages(list);
    EXPECT_EQ(1u, list.GetCount());
    // Without a rate nothing is shown anew.
    video.duration = 0;
    movie.SyncVideo(1.0);
    // Without a duration there is no frame rate to compute from, so the track keeps the frame it
    // showed last.
    EXPECT_EQ(299u, movie.GetLastFrame());
}

TEST(ComposerCanvasMedia, ParametersAndOptions)
{
    K3DCanvasAudioTrackController audio;
    EXPECT_EQ(11, audio.GetParameterCount());
    // Parameters 0 to 5 are the placement, transparency and visibility that the drawing
    // controllers share. A sound has no picture, so an audio track disables them, while the movie
    // track below keeps them all.
    for (int i = 0; i < 6; ++i)
        EXPECT_FALSE(audio.IsParameterEnabled(i)) << i;
    for (int i = 6; i < 11; ++i)
        EXPECT_TRUE(audio.IsParameterEnabled(i)) << i;
    K3DCanvasMovieTrackController movie;
    for (int i = 0; i < 11; ++i)
        EXPECT_TRUE(movie.IsParameterEnabled(i)) << i;
    EXPECT_STREQ(L"seek_pos", audio.GetParameterName(8));
    EXPECT_EQ(0x10c0u, audio.GetParameterFlags(8));
    double lo = 0, hi = 0;
    ASSERT_TRUE(audio.GetParameterRange(8, lo, hi));
    // Without a source the range ends at 10 s; compare the 90 s once a player has been taken.
    EXPECT_EQ(10.0, hi);
    EXPECT_STREQ(L"メディア設定", audio.GetParameterGroupName(1));
    KSystem::KObjectArray<KSystem::KString> options;
    EXPECT_TRUE(audio.GetParameterOptions(6, options));
    EXPECT_FALSE(audio.GetParameterOptions(7, options));
    EXPECT_TRUE(audio.GetParameterBool(7));
    // Without a source nothing starts.
    audio.StartMedia(1.0);
    EXPECT_FALSE(audio.IsOpened());
}

TEST(ComposerCanvasText, SettingsStoreAsTheirWords)
{
    K3DCanvasTextController text;
    text.SetParameterReal(26, 0.75);
    // The scale is kept as an integer in which 65,536 stands for 1.0, so 0.75 is stored as 49,152.
    EXPECT_EQ(49152, text.GetPitchScaleWord());
    text.SetParameterReal(26, 1.0);
    EXPECT_EQ(65536, text.GetPitchScaleWord());
    // Sizes out of range are ignored, not clamped, so the default 16 survives all four. 4097 is
    // the smallest of the values that are too large.
    for (int32_t n : {0, -1, 4097, 100000})
        text.SetParameterInteger(9, n);
    EXPECT_EQ(16, text.GetParameterInteger(9));
    // A second controller, because the settings above have already marked the first one as
    // changed. A refused size must not cause a new rendering; an accepted one must.
    K3DCanvasTextController fresh;
    fresh.SetParameterInteger(9, 100000);
    EXPECT_FALSE(fresh.IsDirty());
    fresh.SetParameterInteger(9, 32);
    EXPECT_TRUE(fresh.IsDirty());
    // Option words match with their case, so this one is ignored and the alignment stays left.
    text.SetParameterString(22, L"Right");
    EXPECT_STREQ(L"left", text.GetParameterString(22));
    text.SetParameterString(22, L"center");
    EXPECT_STREQ(L"center", text.GetParameterString(22));
    text.SetParameterReal(17, 0.5);
    // The opacity is stored in 8 bits: 0.5 becomes 128 and reads back as 128 / 255, about 0.502.
    EXPECT_NEAR(128 / 255.0, text.GetParameterReal(17), 1e-9);
    K3DVector v;
    text.GetParameterVector(v, 10);
    EXPECT_EQ(255.0, v.x);
    KSystem::KObjectArray<KSystem::KString> options;
    ASSERT_TRUE(text.GetParameterOptions(7, options));
    ASSERT_EQ(2u, options.GetLength());
    EXPECT_STREQ(L"c_string", options.GetAt(1)->GetTerminatedText());
    EXPECT_STREQ(L"文字配置設定", text.GetParameterGroupName(3));
    EXPECT_STREQ(L"Default", text.GetParameterString(8));
}

// Uses the render counter to tell a real rendering from a reuse of the cached image.
TEST(ComposerCanvasText, TheImageIsCachedUntilATextParameterChanges)
{
    K3DCanvasTextController text;
    text.SetParameterString(6, L"ABC");
    text.SetParameterInteger(9, 32);
    KGLDrawImageParamList list;
    text.DrawImages(list);
    ASSERT_NE(nullptr, text.GetImage());
    EXPECT_EQ(1u, text.GetRenderCount());
    EXPECT_EQ(1u, list.GetCount());
    // Setting white leaves the counter at 1 after the next draw, so a setter that brings no change
    // must not discard the image.
    text.SetParameterVector(10, K3DVector(255, 255, 255));
    text.DrawImages(list);
    EXPECT_EQ(1u, text.GetRenderCount());
    text.SetParameterVector(10, K3DVector(255, 0, 0));
    // The setter only marks the image as outdated; the rendering waits for the next draw. Several
    // changes in a row thus cost one rendering.
    EXPECT_EQ(1u, text.GetRenderCount());
    text.DrawImages(list);
    EXPECT_EQ(2u, text.GetRenderCount());

    // Shadow flag: from the whole shadow word.
    struct Case
    {
        double alpha;
        K3DVector rgb;
        bool shadow;
    };
    // The flag is off only if opacity and colour are both zero. A colour of (10, 0, 0) at opacity
    // 0 still counts as a shadow, and so does opaque black.
    const Case cases[] = {
        {0.0, K3DVector(0, 0, 0), false}, {0.0, K3DVector(10, 0, 0), true}, {1.0, K3DVector(0, 0, 0), true}};
    for (const Case &c : cases)
    {
        // A new controller for each case, so that a flag set by the previous one cannot carry
        // over.
        K3DCanvasTextController t;
        t.SetParameterString(6, L"A");
        t.SetParameterReal(17, c.alpha);
        t.SetParameterVector(18, c.rgb);
        t.RenderText();
        EXPECT_EQ(c.shadow, (t.GetDecorationFlags() & 1u) != 0);
    }

    // An empty text drops the image.
    text.SetParameterString(6, L"");
    text.DrawImages(list);
    EXPECT_EQ(nullptr, text.GetImage());
}

TEST(ComposerCanvasText, AlignmentPlacesTheImageOriginAndEscapesBreakLines)
{
    KGLImageInfo plain, broken;
    {
        K3DCanvasTextController text;
        // The C++ literal yields four characters: A, a backslash, n and B. In the default mode
        // they are drawn as they stand, on one line.
        text.SetParameterString(6, L"A\\nB");
        text.RenderText();
        ASSERT_NE(nullptr, text.GetImage());
        text.GetImage()->GetImageInfo(&plain);
    }
    {
        K3DCanvasTextController text;
        text.SetParameterString(6, L"A\\nB");
        // In this mode the backslash and n become a line break, so the image is taller and, with
        // one letter per line, narrower.
        text.SetParameterString(7, L"c_string");
        text.RenderText();
        ASSERT_NE(nullptr, text.GetImage());
        text.GetImage()->GetImageInfo(&broken);
    }
    EXPECT_GT(broken.height, plain.height);
    EXPECT_GT(plain.width, broken.width);

    for (const wchar_t *pwszAlign : {L"left", L"right", L"center"})
    {
        SCOPED_TRACE(testing::Message() << (pwszAlign[0] == L'l' ? "left" : pwszAlign[0] == L'r' ? "right" : "center"));
        K3DCanvasTextController text;
        text.SetParameterString(6, L"ABC");
        text.SetParameterInteger(9, 32);
        text.SetParameterString(22, pwszAlign);
        text.RenderText();
        ASSERT_NE(nullptr, text.GetImage());
        KGLImageInfo info;
        text.GetImage()->GetImageInfo(&info);
        // The image is 2 pixels larger than the text area in each direction, and the expected
        // origins derive from that smaller area. An image 66 wide has w = 64: right puts the
        // origin at 66, centre at 32.
        const int32_t w = info.width - 2, h = info.height - 2;
        EXPECT_EQ(h / 2, info.ptOrigin.y);
        // For left the expected value is the origin itself, so the check that counts for left is
        // the upper limit of 1 further down.
        const int32_t expected = pwszAlign[0] == L'r' ? w + 2 : pwszAlign[0] == L'c' ? w / 2 : info.ptOrigin.x;
        EXPECT_EQ(expected, info.ptOrigin.x);
        EXPECT_LE(pwszAlign[0] == L'l' ? info.ptOrigin.x : 1, 1);
    }
}

namespace {

// Keys the track: playing switched on at frame 120, and the start position
// held at the value by two keys of it, at frames 120 and the last one.
bool KeyPlayingAndStart(SC::Controller &track, double start, int32_t nLastFrame)
{
    // Parameter 7 is the playing switch and 8 the start position. Each has its own sequencer,
    // created here if the track has none yet.
    SC::Sequencer *pPlaying = track.GetOrCreateSequencer(7);
    SC::Sequencer *pSeek = track.GetOrCreateSequencer(8);
    if (pPlaying == nullptr || pSeek == nullptr)
        return false;
    pPlaying->InsertKeyframe(0, SC::KeyframeRecord{120, 0, 1, 1});
    // The first argument is the index of the key within this sequencer, not a parameter number, so
    // the key has to be inserted first.
    pPlaying->SetParameterBool(0, true);
    pPlaying->PrepareSequence();
    pSeek->InsertKeyframe(0, SC::KeyframeRecord{120, 0, 1, 1});
    pSeek->InsertKeyframe(1, SC::KeyframeRecord{nLastFrame, 0, 1, 1});
    // Both keys get the same value, so the position stays constant between them whatever lies
    // between the frames.
    pSeek->SetParameterReal(0, start);
    pSeek->SetParameterReal(1, start);
    // Prepared last, when the keys and their values are complete.
    pSeek->PrepareSequence();
    return true;
}

} // namespace

TEST(ComposerCanvasMedia, AKeyedSwitchCountsFromItsKey)
{
    TrackFixture f;
    MediaProbe *pProbe = new MediaProbe;
    f.pCanvas->AddController(pProbe);
    // The position holds 5.0 from frame 120.
    ASSERT_TRUE(KeyPlayingAndStart(*pProbe, 5.0, 240));
    pProbe->LateAdvance(f.pCanvas, 180, SC::Composition::modePlay);
    // The clock counts from the key that switched playing on: 5.0 + (180 - 120) / 60 = 6.0.
    // Counted from frame 0 it would be 8.0.
    EXPECT_EQ(std::vector<std::string>{"start 6.0000"}, pProbe->calls);
}

TEST(ComposerCanvasMedia, AKeyedNegativeStartPlaysFromTheBeginning)
{
    nolvix_test::RecordingSoundOutput::Log log;
    nolvix_test::RecordingSoundOutput::Installed installed(log);
    TrackFixture f;
    TestTrack *pTrack = new TestTrack;
    f.pCanvas->AddController(pTrack);
    StreamPlayer *pPlayer = pTrack->Adopt();
    // A document's key of -3 s from frame 120 on.
    ASSERT_TRUE(KeyPlayingAndStart(*pTrack, -3.0, 600));
    // At frame 180 the track's time is -2 s: it opens at sample 0 and has
    // nothing to play yet.
    pTrack->LateAdvance(f.pCanvas, 180, SC::Composition::modePlay);
    ASSERT_TRUE(pTrack->IsOpened());
    ASSERT_FALSE(pPlayer->stream.seeks.empty());
    EXPECT_EQ(0u, pPlayer->stream.seeks[0]);
    // The time is -3 + 60 / 60 = -2 s, and even with the 0.1 s lead it lies before the first
    // frame.
    EXPECT_TRUE(log.bytes.empty());
    // At frame 300 it reaches 0 s: the output gets the first frames.
    pTrack->LateAdvance(f.pCanvas, 300, SC::Composition::modePlay);
    // -3 + (300 - 120) / 60 is exactly 0, so the first feed is the 0.1 s lead, frames 0 to 4,409.
    EXPECT_EQ(SourceBytes(0, 4410), log.bytes);
    pTrack->LateAdvance(f.pCanvas, 306, SC::Composition::modePlay);
    // Six frames later the time is 0.1 s, and the total grows to 8,820 frames without a break at
    // the seam.
    EXPECT_EQ(SourceBytes(0, 8820), log.bytes);
}

// No recording output is installed here, so the result depends on the machine. Both outcomes are
// accepted, and what is tested is that the track's state agrees with the one that happened.
TEST(ComposerCanvasMedia, TheRealOutputOpensOrLeavesTheTrackUnopened)
{
    TestTrack track;
    track.Adopt();
    track.StartMedia(0.0);
    // On a machine without a sound device the output's Open fails and the
    // track feeds nothing.
    if (track.IsOpened())
    {
        EXPECT_NE(nullptr, track.GetOutput().GetDevicePlayer());
        track.UpdateMedia(0.05);
    }
    else
        EXPECT_EQ(0u, track.GetQueuedBytes());
    // Also runs when the output did not open, so stopping an unopened track has to work.
    track.StopMedia();
    EXPECT_FALSE(track.IsOpened());
}
