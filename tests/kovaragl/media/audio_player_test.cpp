// The audio player front end over a recording back end: volume lines and
// masks, channel volumes, fades stepped by hand and by the audio service
// thread, the choice of back end in Open, kind tests through the front end,
// and a bounded stress run of many threads creating, fading and deleting
// players.
#include "base/nsl_win32.h"
#include "common/kovara/ksys_millisecond_clock.h"
#include "common/kovaragl/media/kgl_audio_decoding_player.h"
#include "common/kovaragl/media/kgl_audio_player.h"

#include "tests/kovara/thread_test_support.h"
#include "tests/support/poisoned_heap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace KovaraGL;

namespace {

typedef std::vector<float> Floats;

// Records what the front end hands it.  Open succeeds for paths ending in
// one of its extensions and answers m_nFailure otherwise.
class RecordingBackEnd : public KGLAudioPlayerInterface
{
public:
    RecordingBackEnd(const char *pszKind = "fake", std::vector<std::wstring> extensions = {}, int nFailure = 1)
        : m_strKind(pszKind), m_extensions(std::move(extensions)), m_nFailure(nFailure)
    {
        ++s_nLive;
    }
    ~RecordingBackEnd() override { --s_nLive; }
    static std::atomic<int> s_nLive;

    int Open(const wchar_t *pwszPath, int64_t, KSystem::KEnvironmentInterface *) override
    {
        const std::wstring path = pwszPath != nullptr ? pwszPath : L"";
        ++m_nOpens;
        for (const std::wstring &extension : m_extensions)
            if (path.size() >= extension.size() &&
                path.compare(path.size() - extension.size(), extension.size(), extension) == 0)
                return 0;
        return m_nFailure;
    }
    int OpenFile(KSystem::KFileInterface *, bool, int64_t) override { return m_nFailure; }
    KGLAudioPlayerInterface *ClonePlayer() override { return new RecordingBackEnd(m_strKind.c_str(), m_extensions); }
    int Close() override { return 0; }
    int Play(int64_t) override
    {
        m_bPlaying = true;
        ++m_nPlays;
        return 0;
    }
    int Stop() override
    {
        m_bPlaying = false;
        ++m_nStops;
        return 0;
    }
    int SetLoop(bool, int64_t, int64_t) override { return 0; }
    int Pause() override { return 0; }
    int Restart() override { return 0; }
    int GetVolume(float *, uint32_t) override { return 0; }
    int SetVolume(const float *pVolumes, uint32_t nChannels) override
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_last.assign(pVolumes, pVolumes + nChannels);
        ++m_nVolumeCalls;
        return 0;
    }
    using KGLAudioPlayerInterface::GetVolume;
    using KGLAudioPlayerInterface::SetVolume;
    bool IsPlaying() override { return m_bPlaying; }
    bool IsPaused() override { return false; }
    uint32_t GetSampleFrequency() override { return 44100; }
    int64_t GetTotalLength() override { return 0; }
    int64_t GetPosition() override { return 0; }
    void SeekPosition(int64_t) override {}
    KGLAudioInputStream *GetAudioInputStream() override { return nullptr; }
    void ReservedHook(uint32_t) override {}
    void SetMutex(KSystem::KSharableMutex *) override {}

    Floats Last()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_last;
    }

    std::string m_strKind;
    std::vector<std::wstring> m_extensions;
    int m_nFailure;
    int m_nOpens = 0;
    std::atomic<bool> m_bPlaying{false};
    int m_nPlays = 0;
    int m_nStops = 0;
    std::atomic<int> m_nVolumeCalls{0};
    std::mutex m_mutex;
    Floats m_last;
};

std::atomic<int> RecordingBackEnd::s_nLive{0};

void ExpectVolumes(const Floats &expected, const Floats &actual)
{
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(expected[i], actual[i], 1e-5) << "channel " << i;
}

using ThreadTest::WaitUntil;

// Every test leaves the process-wide line volumes at 1.0 and no service
// thread behind.
class AudioPlayerFront : public ::testing::Test
{
protected:
    void TearDown() override
    {
        for (uint32_t line = 0; line < KGLAudioPlayer::lineCount; ++line)
            KGLAudioPlayer::SetLineVolume(line, 1.0);
        KGLAudioPlayer::SetDecodingPlayerFactory(nullptr);
        KGLAudioPlayer::SetSystemPlayerFactory(nullptr);
        EXPECT_TRUE(WaitUntil([] { return !KGLAudioPlayer::IsServiceRunning(); }, 60000));
    }
};

TEST_F(AudioPlayerFront, MasksLinesAndChannelVolumes)
{
    RecordingBackEnd *pBack = new RecordingBackEnd;
    KGLAudioPlayer player(pBack, true);
    EXPECT_EQ(3u, player.GetVolumeLineMask());
    player.SetVolumeLineMask(0);
    EXPECT_EQ(3u, player.GetVolumeLineMask());
    player.ResetVolumeLine(0);
    EXPECT_EQ(3u, player.GetVolumeLineMask());
    player.SetVolumeLine(KGLAudioPlayer::lineMusic + 32); // the line number is taken modulo 32
    EXPECT_EQ(3u | 16u, player.GetVolumeLineMask());
    player.ResetVolumeLine(KGLAudioPlayer::lineMusic);
    EXPECT_EQ(3u, player.GetVolumeLineMask());

    // One channel becomes two; lines 0 and 4 scale it.
    KGLAudioPlayer::SetLineVolume(KGLAudioPlayer::lineMusic, 0.5);
    KGLAudioPlayer::SetLineVolume(KGLAudioPlayer::lineTotal, 0.5);
    KGLAudioPlayer::SetVolumeLineMask(&player, 3u | 16u);
    const float one = 1.0f;
    player.SetVolume(&one, 1);
    ExpectVolumes({0.25f, 0.25f}, pBack->Last());
    // A line outside the mask does not scale it.
    KGLAudioPlayer::SetLineVolume(KGLAudioPlayer::lineVoice, 0.5);
    player.ComputeOutputVolume();
    ExpectVolumes({0.25f, 0.25f}, pBack->Last());

    // Line 40 is ignored.
    KGLAudioPlayer::SetLineVolume(40, 0.1);
    EXPECT_EQ(1.0, KGLAudioPlayer::GetLineVolume(40));
    player.ComputeOutputVolume();
    ExpectVolumes({0.25f, 0.25f}, pBack->Last());

    // Twenty channel volumes: the first 16 reach the back end.
    KGLAudioPlayer::SetLineVolume(KGLAudioPlayer::lineTotal, 1.0);
    KGLAudioPlayer::SetLineVolume(KGLAudioPlayer::lineMusic, 1.0);
    Floats twenty(20);
    for (size_t i = 0; i < twenty.size(); ++i)
        twenty[i] = 0.01f * static_cast<float>(i);
    player.SetVolume(twenty.data(), 20);
    ExpectVolumes(Floats(twenty.begin(), twenty.begin() + 16), pBack->Last());

    // A shorter list leaves the later channels as they were; GetVolume
    // fills the rest of the count with 1.0.
    KGLAudioPlayer fresh(new RecordingBackEnd, true);
    const float two[2] = {0.3f, 0.6f};
    fresh.SetVolume(two, 2);
    float read[4] = {};
    EXPECT_EQ(0, fresh.GetVolume(read, 4));
    ExpectVolumes({0.3f, 0.6f, 1.0f, 1.0f}, Floats(read, read + 4));
    const float lower = 0.1f;
    fresh.SetVolume(&lower, 1);
    EXPECT_EQ(0, fresh.GetVolume(read, 4));
    ExpectVolumes({0.1f, 0.6f, 1.0f, 1.0f}, Floats(read, read + 4));
}

TEST_F(AudioPlayerFront, EmptyFrontEndAnswersWithoutBackEnd)
{
    KGLAudioPlayer player;
    EXPECT_EQ(1, player.Play(0));
    EXPECT_EQ(1, player.Stop());
    EXPECT_EQ(1, player.Close());
    EXPECT_EQ(1, player.SetLoop(true, 0, 0));
    EXPECT_EQ(1, player.Pause());
    EXPECT_EQ(1, player.Restart());
    EXPECT_FALSE(player.IsPlaying());
    EXPECT_EQ(0u, player.GetSampleFrequency());
    EXPECT_EQ(0, player.GetTotalLength());
    EXPECT_EQ(nullptr, player.GetAudioInputStream());
    const float half = 0.5f;
    EXPECT_EQ(0, player.SetVolume(&half, 1));
    KGLAudioPlayer *pClone = static_cast<KGLAudioPlayer *>(player.ClonePlayer());
    ASSERT_NE(nullptr, pClone);
    EXPECT_EQ(nullptr, pClone->GetPlayer());
    float read = 0;
    pClone->GetVolume(&read, 1);
    EXPECT_FLOAT_EQ(0.5f, read);
    delete pClone;
}

TEST_F(AudioPlayerFront, FadesSteppedByHand)
{
    RecordingBackEnd *pBack = new RecordingBackEnd;
    KGLAudioPlayer player(pBack, true);
    KGLAudioPlayer::SetLineVolume(KGLAudioPlayer::lineTotal2nd, 0.5);

    // Duration 0 is SetVolume.
    const float quarter[2] = {0.25f, 0.75f};
    player.BeginFadeVolume(quarter, 2, 0);
    EXPECT_FALSE(player.IsVolumeFading());
    ExpectVolumes({0.125f, 0.375f}, pBack->Last());

    // From (1.0) to (0.0, 0.0) over 1000 ms: halfway after 500 ms.
    KGLAudioPlayer one(pBack = new RecordingBackEnd, true);
    const float start = 1.0f;
    one.SetVolume(&start, 1);
    const float zero[2] = {0.0f, 0.0f};
    one.BeginFadeVolume(zero, 2, 1000);
    EXPECT_TRUE(one.IsVolumeFading());
    EXPECT_TRUE(one.StepFadeVolume(250));
    EXPECT_TRUE(one.StepFadeVolume(250));
    ExpectVolumes({0.25f, 0.25f}, pBack->Last());
    EXPECT_FALSE(one.StepFadeVolume(500));
    EXPECT_FALSE(one.IsVolumeFading());
    ExpectVolumes({0.0f, 0.0f}, pBack->Last());

    // A target shorter than the channel volumes fades only its channels.
    KGLAudioPlayer four(pBack = new RecordingBackEnd, true);
    const float full[4] = {1.0f, 0.8f, 0.6f, 0.4f};
    four.SetVolume(full, 4);
    four.BeginFadeVolume(zero, 1, 1000);
    EXPECT_TRUE(four.StepFadeVolume(500));
    ExpectVolumes({0.25f, 0.4f, 0.3f, 0.2f}, pBack->Last());

    // Cancel stops where it is; flush jumps to the target.
    four.CancelFadeVolume();
    EXPECT_FALSE(four.IsVolumeFading());
    EXPECT_FALSE(four.StepFadeVolume(500));
    ExpectVolumes({0.25f, 0.4f, 0.3f, 0.2f}, pBack->Last());
    const float target[2] = {0.2f, 0.2f};
    four.BeginFadeVolume(target, 2, 1000);
    four.FlushFadeVolume();
    EXPECT_FALSE(four.IsVolumeFading());
    ExpectVolumes({0.1f, 0.1f, 0.3f, 0.2f}, pBack->Last());
}

TEST_F(AudioPlayerFront, ServiceThreadLivesOnlyWhilePlayingPlayersFade)
{
    RecordingBackEnd *pBack = new RecordingBackEnd;
    KGLAudioPlayer player(pBack, true);
    ASSERT_EQ(0, player.Play(0));
    const float zero[2] = {0.0f, 0.0f};
    player.BeginFadeVolume(zero, 2, 4000);
    EXPECT_TRUE(KGLAudioPlayer::IsServiceRunning());
    ASSERT_TRUE(WaitUntil(
        [&] {
            Floats v = pBack->Last();
            return v.size() == 2 && v[0] < 1.0f;
        },
        5000));

    // Stopping every player ends the service thread at its next tick.
    ASSERT_EQ(0, player.Stop());
    ASSERT_TRUE(WaitUntil([] { return !KGLAudioPlayer::IsServiceRunning(); }, 60000));
    EXPECT_TRUE(player.IsVolumeFading());
    const float stopped = pBack->Last()[0];
    EXPECT_GT(stopped, 0.0f);

    // Playing again restarts it; the fade goes on from its elapsed time.
    ASSERT_EQ(0, player.Play(0));
    EXPECT_TRUE(KGLAudioPlayer::IsServiceRunning());
    EXPECT_TRUE(WaitUntil([&] { return pBack->Last()[0] < stopped; }, 60000));
    player.FlushFadeVolume();
    ExpectVolumes({0.0f, 0.0f}, pBack->Last());
    EXPECT_TRUE(WaitUntil([] { return !KGLAudioPlayer::IsServiceRunning(); }, 60000));
}

TEST_F(AudioPlayerFront, OpenFallsBackFromDecodingToSystemPlayer)
{
    static std::atomic<int> s_nDecoding{0}, s_nSystem{0};
    s_nDecoding = 0;
    s_nSystem = 0;
    KGLAudioPlayer::SetDecodingPlayerFactory([]() -> KGLAudioPlayerInterface * {
        ++s_nDecoding;
        return new RecordingBackEnd("decoding", {L".wav", L".qma"});
    });
    KGLAudioPlayer::SetSystemPlayerFactory([]() -> KGLAudioPlayerInterface * {
        ++s_nSystem;
        return new RecordingBackEnd("system", {L".wav", L".ogg"}, 7);
    });

    KGLAudioPlayer player;
    EXPECT_EQ(0, player.Open(L"a.ogg", 0, nullptr));
    ASSERT_NE(nullptr, player.GetPlayer());
    EXPECT_EQ("system", static_cast<RecordingBackEnd *>(player.GetPlayer())->m_strKind);
    // The back end received the volumes at once.
    EXPECT_EQ(1, static_cast<RecordingBackEnd *>(player.GetPlayer())->m_nVolumeCalls.load());

    // A player backed by the system player opens a QMA file again.
    EXPECT_EQ(0, player.Open(L"b.qma", 0, nullptr));
    ASSERT_NE(nullptr, player.GetPlayer());
    EXPECT_EQ("decoding", static_cast<RecordingBackEnd *>(player.GetPlayer())->m_strKind);
    EXPECT_EQ(2, s_nDecoding.load());
    EXPECT_EQ(1, s_nSystem.load());

    // Neither opens it: the second result, and the front end is empty.
    EXPECT_EQ(7, player.Open(L"c.mid", 0, nullptr));
    EXPECT_EQ(nullptr, player.GetPlayer());
    EXPECT_EQ(1, player.Play(0));

    // OpenFile has no fallback.
    EXPECT_EQ(1, player.OpenFile(nullptr, false, 0));
    ASSERT_NE(nullptr, player.GetPlayer());
    EXPECT_EQ("decoding", static_cast<RecordingBackEnd *>(player.GetPlayer())->m_strKind);
    EXPECT_EQ(2, s_nSystem.load());
}

TEST_F(AudioPlayerFront, KindTestsAndCastsSeeTheBackEnd)
{
    KGLAudioDecodingPlayer *pBack = new KGLAudioDecodingPlayer;
    KGLAudioPlayer player(pBack, true);
    EXPECT_TRUE(player.IsKindOf(&KGLAudioPlayer::m_RuntimeClass));
    EXPECT_TRUE(player.IsKindOf(&KGLAudioDecodingPlayer::m_RuntimeClass));
    EXPECT_EQ(pBack, KSystem::TypedCast<KGLAudioDecodingPlayer>(&player));
    EXPECT_EQ(&player, KSystem::TypedCast<KGLAudioPlayer>(static_cast<KGLAudioPlayerInterface *>(&player)));
    KGLAudioPlayer empty;
    EXPECT_FALSE(empty.IsKindOf(&KGLAudioDecodingPlayer::m_RuntimeClass));
    EXPECT_EQ(nullptr, KSystem::TypedCast<KGLAudioDecodingPlayer>(&empty));

    // The copy gets its own clone of the back end, the mask and the volumes.
    RecordingBackEnd *pRecording = new RecordingBackEnd("cloned");
    KGLAudioPlayer source(pRecording, true);
    source.SetVolumeLine(KGLAudioPlayer::lineVoice);
    const float half = 0.5f;
    source.SetVolume(&half, 1);
    KGLAudioPlayer copy(source);
    EXPECT_EQ(source.GetVolumeLineMask(), copy.GetVolumeLineMask());
    RecordingBackEnd *pCopyBack = static_cast<RecordingBackEnd *>(copy.GetPlayer());
    ASSERT_NE(nullptr, pCopyBack);
    EXPECT_NE(pRecording, pCopyBack);
    EXPECT_EQ("cloned", pCopyBack->m_strKind);
    ExpectVolumes({0.5f, 1.0f}, pCopyBack->Last());
    float read = 0;
    copy.GetVolume(&read, 1);
    EXPECT_FLOAT_EQ(0.5f, read);
}

// Counts every volume handed to it that is not a gain in [0, 1] (a freed
// channel array read under the poisoned heap gives NaNs).
class CheckingBackEnd : public RecordingBackEnd
{
public:
    int SetVolume(const float *pVolumes, uint32_t nChannels) override
    {
        for (uint32_t i = 0; i < nChannels; ++i)
            if (!(pVolumes[i] >= 0.0f && pVolumes[i] <= 1.0f))
                ++m_nBadValues;
        return 0;
    }
    using KGLAudioPlayerInterface::SetVolume;
    std::atomic<int> m_nBadValues{0};
};

// One thread sets a fresh player's channel volumes for 1 and then 64
// channels (the array grows, freeing the old one) while another begins and
// steps a fade, which reads and writes the same volumes: no freed memory is
// read or written, and only gains reach the back end.
TEST_F(AudioPlayerFront, ChannelVolumesAndFadesFromTwoThreads)
{
    uint32_t nRounds = 100000;
    if (const char *psz = std::getenv("NOLVIX_FUZZ_ROUNDS"))
        nRounds = std::max<uint32_t>(nRounds, static_cast<uint32_t>(std::strtoul(psz, nullptr, 10)));
    nolvix_test::PoisonedHeap heap;
    std::atomic<KGLAudioPlayer *> pShared{nullptr};
    std::atomic<uint32_t> nStarted{0}, nFaded{0};
    std::atomic<int> nBadValues{0};
    std::thread fader([&] {
        const float target[2] = {0.75f, 0.25f};
        for (uint32_t n = 1; n <= nRounds; ++n)
        {
            while (nStarted.load() < n)
                std::this_thread::yield();
            KGLAudioPlayer *pPlayer = pShared.load();
            pPlayer->BeginFadeVolume(target, 2, 1000);
            pPlayer->StepFadeVolume(250);
            pPlayer->StepFadeVolume(250);
            nFaded.store(n);
        }
    });
    const float one = 0.5f;
    float many[64];
    for (uint32_t i = 0; i < 64; ++i)
        many[i] = static_cast<float>(i) / 64.0f;
    for (uint32_t n = 1; n <= nRounds; ++n)
    {
        CheckingBackEnd *pBack = new CheckingBackEnd;
        KGLAudioPlayer *pPlayer = new KGLAudioPlayer(pBack, true);
        pShared.store(pPlayer);
        nStarted.store(n);
        pPlayer->SetVolume(&one, 1);
        pPlayer->SetVolume(many, 64);
        while (nFaded.load() < n)
            std::this_thread::yield();
        float read[64];
        pPlayer->GetVolume(read, 64);
        for (const float value : read)
            if (!(value >= 0.0f && value <= 1.0f))
                ++nBadValues;
        nBadValues += pBack->m_nBadValues.load();
        delete pPlayer;
    }
    fader.join();
    EXPECT_EQ(0, nBadValues.load());
    EXPECT_EQ(0u, nolvix_test::PoisonedHeap::Damaged());
}

TEST_F(AudioPlayerFront, ManyThreadsCreateFadePlayAndDeletePlayers)
{
    uint32_t nRounds = 1000;
    if (const char *psz = std::getenv("NOLVIX_FUZZ_ROUNDS"))
        nRounds = std::max<uint32_t>(nRounds, static_cast<uint32_t>(std::strtoul(psz, nullptr, 10)));
    const uint32_t nThreads = 16;
    std::atomic<uint32_t> nNext{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < nThreads; ++t)
        threads.emplace_back([&, t] {
            uint32_t n;
            while ((n = nNext.fetch_add(1)) < nRounds)
            {
                KGLAudioPlayer *pPlayer = new KGLAudioPlayer(new RecordingBackEnd, true);
                const float target[3] = {0.0f, 0.5f, 0.25f};
                pPlayer->Play(0);
                pPlayer->BeginFadeVolume(target, 1 + n % 3, 20 + n % 50);
                const float mid = 0.75f;
                pPlayer->SetVolume(&mid, 1 + (n + t) % 5);
                if (n % 7 == 0)
                    KGLAudioPlayer::SetLineVolume(KGLAudioPlayer::lineUserFirst + t, 0.5 + 0.01 * (n % 50));
                if (n % 3 == 0)
                    ::Sleep(n % 40);
                if (n % 5 == 0)
                    pPlayer->Stop();
                delete pPlayer;
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_GE(nNext.load(), nRounds);
    EXPECT_EQ(0, RecordingBackEnd::s_nLive.load());
    EXPECT_TRUE(WaitUntil([] { return !KGLAudioPlayer::IsServiceRunning(); }, 60000));
}

} // namespace
