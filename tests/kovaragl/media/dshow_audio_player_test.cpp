// The DirectShow audio player: the closed state, transport results when the
// graph refuses (through a player whose graph calls are replaced), the end
// and abort events, and a short WAVE file played by the system's media
// framework (which needs the framework's WAVE rendering on this machine).
#include "base/nsl_win32.h"
#include "common/kovara/ksys_millisecond_clock.h"
#include "common/kovaragl/kgl_startup.h"
#include "common/kovaragl/media/kgl_audio_decoding_player.h"
#include "common/kovaragl/media/kgl_audio_player.h"
#include "common/kovaragl/media/kgl_audio_decoder.h"
#include "tests/kovaragl/media/ogg_fixture_data.h"
#include "tests/kovara/thread_test_support.h"
#include "tests/support/kovaragl/dshow_graph_lock.h"
#include "tests/support/test_isolation.h"
#include "win32/kovaragl/kgl_dshow_audio_player.h"
#include "win32/kovaragl/kgl_media_win32.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// A half-second 16-bit mono WAVE file of a quiet square wave.
std::wstring WriteWave(const wchar_t *pwszName, uint32_t nFrames = 4000, uint32_t nRate = 8000)
{
    std::vector<uint8_t> bytes;
    // Appends the low n bytes of v, lowest first, as WAVE files store numbers: word(16, 4) gives
    // 10 00 00 00 in hex.
    auto word = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto text = [&](const char *p) { bytes.insert(bytes.end(), p, p + 4); };
    text("RIFF");
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the format chunk and 8
    // for the data chunk's head make 36, plus 2 bytes a frame. The default 4000 frames give 8036.
    word(36 + nFrames * 2, 4);
    text("WAVE");
    text("fmt ");
    word(16, 4);
    word(1, 2);
    word(1, 2);
    word(nRate, 4);
    // Bytes a second, then bytes a block: one channel of 16 bits makes 2 bytes, so 8000 frames a
    // second are 16000 bytes.
    word(nRate * 2, 4);
    word(2, 2);
    word(16, 2);
    text("data");
    word(nFrames * 2, 4);
    // The sign changes every 20 frames, so a period is 40 frames, or 200 Hz at the default rate.
    // -2000 is masked to its 16-bit form, 0xF830.
    for (uint32_t i = 0; i < nFrames; ++i)
        word((i / 20) % 2 != 0 ? 2000u : static_cast<uint32_t>(-2000) & 0xFFFF, 2);
    const std::wstring path = nolvix_test::PrivateTempFolder() + L"dshow_" + pwszName;
    FILE *pFile = _wfopen(path.c_str(), L"wb");
    // Does not stop the test by itself; the path is returned even if nothing was written, and the
    // failure is then also seen when the file is opened.
    EXPECT_NE(nullptr, pFile);
    if (pFile != nullptr)
    {
        fwrite(bytes.data(), 1, bytes.size(), pFile);
        fclose(pFile);
    }
    return path;
}

// A player over an empty filter graph whose control calls answer what the
// test sets and whose events come from a queue.
class ScriptedPlayer : public KGLDirectShowAudioPlayer
{
public:
    // Needs COM to be initialized on the calling thread, which the fixture's SetUp does. The local
    // reference is released whatever AttachGraph answers, so it does not leak on failure.
    int Attach()
    {
        IGraphBuilder *pGraph = nullptr;
        if (FAILED(::CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                      reinterpret_cast<void **>(&pGraph))))
            return 1;
        const int result = AttachGraph(pGraph);
        pGraph->Release();
        return result;
    }
    long ControlGraph(GraphAction action) override
    {
        // Noted before the answer is given, so refused actions are in the list as well.
        m_actions.push_back(action);
        return m_hrAnswer;
    }
    // Hands out one event a call, oldest first, and leaves nCode alone when the queue is empty.
    bool TakeGraphEvent(long &nCode) override
    {
        if (m_events.empty())
            return false;
        nCode = m_events.front();
        m_events.erase(m_events.begin());
        return true;
    }
    // Answers each control call until the test changes it.
    long m_hrAnswer = S_OK;
    std::vector<long> m_events;
    std::vector<int> m_actions;
};

class CountingPlayer : public KGLDirectShowAudioPlayer
{
public:
    // The base method is not called, so the restart of a looping player cannot depend on it.
    void OnPlayingEnd() override { m_nEnds = m_nEnds + 1; }
    // Volatile so that a polling loop reads it afresh each time. The increment is a separate read
    // and write, which counts correctly only while one thread at a time makes the call.
    volatile long m_nEnds = 0;
};

class DirectShowAudio : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { KovaraGL::Initialize(); }
    static void TearDownTestSuite() { KovaraGL::Finalize(); }
    // COM is entered and left around each test. Players are locals of the test body, so they are
    // destroyed before TearDown leaves COM.
    void SetUp() override { ::CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    void TearDown() override { ::CoUninitialize(); }

    // Opens the file; a failure names the likely cause.
    static ::testing::AssertionResult Rendered(KGLDirectShowAudioPlayer &player, const std::wstring &path)
    {
        // On success the player stays open for the caller. Opening goes through OneGraphAtATime,
        // as do the other calls in these tests that open a file.
        if (dshow_test::OneGraphAtATime([&] { return player.Open(path.c_str(), 0, nullptr); }) == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "DirectShow did not render a PCM WAVE file: the media framework's WAVE rendering "
                  "(gstreamer1.0-plugins-base:i386 and gstreamer1.0-plugins-good:i386) is missing here";
    }
};

using ThreadTest::WaitUntil;

} // namespace

TEST_F(DirectShowAudio, ClosedPlayerAnswersWithoutGraph)
{
    KGLDirectShowAudioPlayer player;
    float volumes[2] = {0.5f, 0.5f};
    EXPECT_EQ(1, player.Play(0));
    EXPECT_EQ(1, player.Stop());
    EXPECT_EQ(1, player.Pause());
    EXPECT_EQ(1, player.Restart());
    EXPECT_EQ(1, player.GetVolume(volumes, 2));
    EXPECT_EQ(1, player.SetVolume(volumes, 2));
    // Looping is a setting of the player, not of the graph, so it is accepted and remembered while
    // nothing is open.
    EXPECT_EQ(0, player.SetLoop(true, 10, 20));
    EXPECT_TRUE(player.IsLooping());
    EXPECT_EQ(0, player.GetTotalLength());
    EXPECT_EQ(0, player.GetPosition());
    // Positions are in milliseconds, hence 1000 units a second whatever the file's own sample rate
    // is.
    EXPECT_EQ(1000u, player.GetSampleFrequency());
    EXPECT_FALSE(player.IsPlaying());
    player.SeekPosition(100);
    EXPECT_EQ(nullptr, player.GetAudioInputStream());
    // A file that does not exist, and a file object that is no plain file,
    // leave it closed.
    EXPECT_EQ(1, dshow_test::OneGraphAtATime([&] { return player.Open(L"Z:\\no\\such\\file.wav", 0, nullptr); }));
    EXPECT_EQ(1, player.OpenFile(nullptr, false, 0));
    // The failed attempts leave no path behind, and Play still answers as it did before them.
    EXPECT_EQ(0u, player.GetPath().GetLength());
    EXPECT_EQ(1, player.Play(0));
}

TEST_F(DirectShowAudio, RefusedGraphCallsReportFailureAndKeepTheFlags)
{
    ScriptedPlayer player;
    ASSERT_EQ(0, player.Attach());
    EXPECT_EQ(1000u, player.GetSampleFrequency());
    // A refused start must not set the playing flag; the same call succeeds below once the answer
    // changes.
    player.m_hrAnswer = E_FAIL;
    EXPECT_EQ(1, player.Play(0));
    EXPECT_FALSE(player.IsPlaying());
    // S_FALSE: the graph is still changing state, which is success.
    player.m_hrAnswer = S_FALSE;
    EXPECT_EQ(0, player.Play(0));
    EXPECT_TRUE(player.IsPlaying());
    // Now the player is playing, and a refused Pause or Stop must leave it so: the flags follow
    // what the graph accepted, not what was asked.
    player.m_hrAnswer = E_FAIL;
    EXPECT_EQ(1, player.Pause());
    EXPECT_FALSE(player.IsPaused());
    EXPECT_EQ(1, player.Stop());
    EXPECT_TRUE(player.IsPlaying());
    player.m_hrAnswer = S_OK;
    EXPECT_EQ(0, player.Pause());
    EXPECT_TRUE(player.IsPaused());
    EXPECT_EQ(0, player.Restart());
    EXPECT_FALSE(player.IsPaused());
    EXPECT_EQ(0, player.Stop());
    EXPECT_FALSE(player.IsPlaying());
}

TEST_F(DirectShowAudio, CompletionAndAbortsEndPlayback)
{
    const long endings[] = {EC_COMPLETE, EC_ERRORABORT, EC_USERABORT};
    for (long nCode : endings)
    {
        // A new player for each code, so no flag or event is left over from the one before.
        ScriptedPlayer player;
        ASSERT_EQ(0, player.Attach());
        ASSERT_EQ(0, player.Play(0));
        // Another event is taken and passed over.
        player.m_events = {EC_PAUSED, nCode};
        // IsPlaying() takes one event a call, so the same question gets two answers: the first
        // call takes EC_PAUSED and stays true, the second takes the ending, stops the graph and
        // returns false.
        EXPECT_TRUE(player.IsPlaying()) << nCode;
        EXPECT_FALSE(player.IsPlaying()) << nCode;
        EXPECT_EQ(ScriptedPlayer::graphStop, player.m_actions.back()) << nCode;
    }
}

TEST_F(DirectShowAudio, WaveFilePlaysLoopsAndSetsVolume)
{
    const std::wstring path = WriteWave(L"half.wav");
    {
        KGLDirectShowAudioPlayer player;
        ASSERT_TRUE(Rendered(player, path));
        EXPECT_GT(player.GetTotalLength(), 0);
        ASSERT_EQ(0, player.Play(0));
        // Polling is what moves the player on, as IsPlaying() itself takes the end event. The 20
        // seconds are only an upper limit for half a second of sound.
        EXPECT_TRUE(WaitUntil([&] { return !player.IsPlaying(); }, 20000));

        // A loop end before the end of the file sets the stop time.
        EXPECT_EQ(0, player.SetLoop(false, 0, 250));
        REFTIME stop = 0;
        ASSERT_NE(nullptr, player.GetMediaPosition());
        ASSERT_TRUE(SUCCEEDED(player.GetMediaPosition()->get_StopTime(&stop)));
        EXPECT_NEAR(0.25, stop, 1e-6);

        // Volume and balance.
        const float half = 0.5f;
        EXPECT_EQ(0, player.SetVolume(&half, 1));
        // Starts at 1 so that a call which writes nothing is not mistaken for a centred balance;
        // one volume value must set both sides alike.
        long nBalance = 1;
        ASSERT_NE(nullptr, player.GetBasicAudio());
        player.GetBasicAudio()->get_Balance(&nBalance);
        EXPECT_EQ(0, nBalance);
        float both[2] = {};
        EXPECT_EQ(0, player.GetVolume(both, 2));
        EXPECT_NEAR(0.5f, both[0], 0.01f);
        // Balance is in hundredths of a decibel, so 10000 puts the left side 100 dB down, which
        // reads as 0, while the right side keeps its 0.5.
        player.GetBasicAudio()->put_Balance(10000);
        EXPECT_EQ(0, player.GetVolume(both, 2));
        EXPECT_FLOAT_EQ(0.0f, both[0]);
        EXPECT_NEAR(0.5f, both[1], 0.01f);
        // The -1 values show which entries are written: with a count of 1 only the left one is,
        // and the second must stay as it was.
        float only[2] = {-1.0f, -1.0f};
        EXPECT_EQ(0, player.GetVolume(only, 1));
        EXPECT_FLOAT_EQ(0.0f, only[0]);
        EXPECT_FLOAT_EQ(-1.0f, only[1]);
        EXPECT_EQ(1000u, player.GetSampleFrequency());
    }
    {
        // Looping over the whole file restarts it at its end.
        CountingPlayer player;
        ASSERT_TRUE(Rendered(player, path));
        EXPECT_EQ(0, player.SetLoop(true, -1, -1));
        ASSERT_EQ(0, player.Play(0));
        // A second end can come only after a restart, so two ends prove the loop where one would
        // not.
        EXPECT_TRUE(WaitUntil([&] { return player.m_nEnds >= 2; }, 30000));
        EXPECT_TRUE(player.IsPlaying());
        EXPECT_EQ(0, player.Close());
        EXPECT_FALSE(player.IsPlaying());
    }
}

TEST_F(DirectShowAudio, FrontEndPicksItsBackEnds)
{
    // Registers the decoders first; the front end can pick the decoding player only for a file
    // that one of them knows.
    KGLAudioDecoderManager::Initialize();
    const std::wstring wave = WriteWave(L"front.wav");
    KGLAudioPlayer front;
    ASSERT_EQ(0, dshow_test::OneGraphAtATime([&] { return front.Open(wave.c_str(), 0, nullptr); }));
    // The front end answers for the class of the player behind it, so the check tells which one
    // was picked.
    EXPECT_TRUE(front.IsKindOf(&KGLAudioDecodingPlayer::m_RuntimeClass));
    // A file no decoder knows goes to the media framework.
    const std::wstring other = nolvix_test::PrivateTempFolder() + L"dshow_tone.ogg";
    FILE *pFile = _wfopen(other.c_str(), L"wb");
    ASSERT_NE(nullptr, pFile);
    fwrite(ogg_fixture::kTone, 1, sizeof ogg_fixture::kTone, pFile);
    fclose(pFile);
    KGLAudioPlayer system;
    ASSERT_EQ(0, dshow_test::OneGraphAtATime([&] { return system.Open(other.c_str(), 0, nullptr); }))
        << "DirectShow did not render an Ogg Vorbis file: the media framework's plug-ins "
           "(gstreamer1.0-plugins-base:i386, gstreamer1.0-plugins-good:i386) are missing here";
    // Reaches the back end through the front end's own type query; null would mean that another
    // back end was picked.
    KGLDirectShowAudioPlayer *pBack = KSystem::TypedCast<KGLDirectShowAudioPlayer>(&system);
    ASSERT_NE(nullptr, pBack);
    // The mask has one bit for each volume line, so this player follows the sound line alone.
    KGLAudioPlayer::SetVolumeLineMask(&system, 1u << KGLAudioPlayer::lineSound);
    KGLAudioPlayer::SetLineVolume(KGLAudioPlayer::lineSound, 0.5);
    ASSERT_EQ(0, system.Play(0));
    // Changed while playing, to show that the new value reaches the back end at once and replaces
    // the old one: 0.25 is expected, not 0.5 * 0.25.
    KGLAudioPlayer::SetLineVolume(KGLAudioPlayer::lineSound, 0.25);
    float left = 0, right = 0;
    EXPECT_EQ(0, pBack->GetVolume(left, right));
    EXPECT_NEAR(0.25f, left, 0.01f);
    EXPECT_TRUE(WaitUntil([&] { return !system.IsPlaying(); }, 20000));
    // Line volumes belong to the class and not to a player, so the value is put back to full for
    // whatever plays next in this process.
    KGLAudioPlayer::SetLineVolume(KGLAudioPlayer::lineSound, 1.0);
}
