// The media player front end: the back end chosen for a QVD movie and for a
// raw AVI only the system framework plays (and a QVD movie opened again
// afterwards), the file sought back and kept alive between attempts, a
// borrowed back end that fails, kind tests and casts through the front end,
// the movie's sound under its volume line and under a fade addressed to the
// embedded audio player (seen at a recording device), clones, and the
// answers of an empty front end.
#include "base/nsl_win32.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_startup.h"
#include "common/kovaragl/media/kgl_media_platform.h"
#include "common/kovaragl/media/kgl_media_player.h"
#include "common/kovaragl/media/kgl_qvd_media_player.h"
#include "common/kovaragl/media/kgl_sound_player.h"
#include "tests/kovaragl/media/avi_fixture_data.h"
#include "tests/support/kovaragl/dshow_graph_lock.h"
#include "tests/support/kovaragl/qvd_movie_helpers.h"
#include "tests/support/test_isolation.h"
#include "win32/kovaragl/kgl_dshow_render_media_player.h"
#include "win32/kovaragl/kgl_media_win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using namespace KovaraGL;
using QVDTest::Bytes;

namespace {

// A sound device that keeps the last volume it was given.
class VolumeDevice : public KGLSoundPlayerInterface
{
public:
    // Status calls answer 0 for success, but WriteStatic and SeekPosition answer 1, so a caller
    // can feed this device only as a stream.
    int Open(const KGLSoundFormat &) override { return 0; }
    int Close() override { return 0; }
    int WriteStatic(const void *, uint32_t) override { return 1; }
    int PrepareStream(uint32_t) override { return 0; }
    // Claims the whole buffer was taken, so a writer that goes by the returned count can move on
    // and no sound hardware is needed.
    uint32_t Write(const void *, uint32_t n) override { return n; }
    int Play(int64_t) override
    {
        m_bPlaying = true;
        return 0;
    }
    int Stop() override
    {
        m_bPlaying = false;
        return 0;
    }
    int Pause() override { return 0; }
    int Restart() override { return 0; }
    int GetVolume(float *v, uint32_t n) override
    {
        // One value stands for every channel, because SetVolume keeps channel 0 alone.
        for (uint32_t i = 0; i < n; ++i)
            v[i] = m_volume;
        return 0;
    }
    int SetVolume(const float *v, uint32_t n) override
    {
        // With n 0 the array is not read and the last volume stays.
        if (n != 0)
            m_volume = v[0];
        return 0;
    }
    bool IsPlaying() override { return m_bPlaying; }
    bool IsPaused() override { return false; }
    int64_t GetPlayingPosition() override { return 0; }
    int SeekPosition(int64_t) override { return 1; }

    // Atomic because a test polls it while a fade may still be setting it.
    std::atomic<float> m_volume{1.0f};
    std::atomic<bool> m_bPlaying{false};
};

struct Devices
{
    // Guards made. MakeDevice and Last each take it, and a std::mutex cannot be taken twice by one
    // thread, so neither may call the other under the lock.
    std::mutex lock;
    // In order of creation. Nothing here deletes a device, so an entry is usable only as long as
    // whoever received it from MakeDevice keeps it.
    std::vector<VolumeDevice *> made;
    // The newest device, or null when no player has asked for one yet; callers check for null
    // first.
    VolumeDevice *Last()
    {
        std::lock_guard<std::mutex> guard(lock);
        return made.empty() ? nullptr : made.back();
    }
};

// pContext is the pointer registered together with this function in SetUp, so it must point to a
// Devices; the cast cannot check that.
KGLSoundPlayerInterface *MakeDevice(void *pContext)
{
    Devices *pDevices = static_cast<Devices *>(pContext);
    std::lock_guard<std::mutex> guard(pDevices->lock);
    pDevices->made.push_back(new VolumeDevice);
    return pDevices->made.back();
}

// A memory file that counts its deletions.
class CountedFile : public KSystem::KSmartBuffer
{
public:
    // Writing moves the position to the end, so the file is rewound and a reader starts at byte 0.
    // An empty vector skips the write.
    explicit CountedFile(const Bytes &bytes)
    {
        if (!bytes.empty())
            Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
        Seek(0, seekBegin);
    }
    ~CountedFile() override { ++s_nDeleted; }
    // Static because it is read after the file itself is gone. Each test case sets it back to 0.
    static std::atomic<int> s_nDeleted;
};
std::atomic<int> CountedFile::s_nDeleted{0};

// A back end whose Open and OpenFile answer as told and record what they
// saw: the file's position and its first byte at OpenFile.
class FakeMovie : public KGLMediaPlayerInterface
{
public:
    explicit FakeMovie(int nOpenResult) : m_nOpenResult(nOpenResult) {}
    // Deletes the file only if OpenFile kept it, and counts itself so that a test can tell whether
    // an owner destroyed it.
    ~FakeMovie() override
    {
        if (m_pOwnedFile != nullptr)
            delete m_pOwnedFile;
        ++s_nDestroyed;
    }

    int Open(const wchar_t *, int64_t, KSystem::KEnvironmentInterface *) override
    {
        ++m_nOpens;
        return m_nOpenResult;
    }
    int OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile, int64_t) override
    {
        ++m_nOpens;
        // The position must be taken before the Read below, which moves it on by one. A file
        // handed over at 5 records position 5 and the byte at 5.
        m_nSeenPosition = static_cast<int64_t>(pFile->GetPosition());
        uint8_t first = 0;
        // If nothing can be read, m_nSeenByte stays -1, a value no byte can have.
        if (pFile->Read(&first, 1) == 1)
            m_nSeenByte = first;
        // Ownership passes only on success. After a failed open the file still belongs to the
        // caller, which is the contract the front end depends on when it tries several back ends
        // on one file.
        if (m_nOpenResult == 0 && bDeleteFile)
            m_pOwnedFile = pFile;
        return m_nOpenResult;
    }
    // The clone takes over the scripted answer but neither the counts nor the file, so no file
    // gets two owners.
    KGLAudioPlayerInterface *ClonePlayer() override { return new FakeMovie(m_nOpenResult); }
    int Close() override { return 0; }
    int Play(int64_t) override { return 0; }
    int Stop() override { return 0; }
    int SetLoop(bool, int64_t, int64_t) override { return 0; }
    int Pause() override { return 0; }
    int Restart() override { return 0; }
    int GetVolume(float *, uint32_t) override { return 0; }
    int SetVolume(const float *pVolumes, uint32_t nChannels) override
    {
        if (nChannels != 0)
            m_lastVolume = pVolumes[0];
        return 0;
    }
    bool IsPlaying() override { return false; }
    bool IsPaused() override { return false; }
    uint32_t GetSampleFrequency() override { return 1000; }
    int64_t GetTotalLength() override { return 0; }
    int64_t GetPosition() override { return 0; }
    void SeekPosition(int64_t) override {}
    KGLAudioInputStream *GetAudioInputStream() override { return nullptr; }
    void ReservedHook(uint32_t) override {}
    void SetMutex(KSystem::KSharableMutex *) override {}
    int GetVideoSize(int32_t *, int32_t *) override { return 0; }
    int SetVideoView(KGLAbstractWindow *, int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t) override { return 0; }
    int DrawVideo(KGLPaintContextInterface *, int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t) override
    {
        return 0;
    }
    KGLMediaPlayerFrameNotification *SetFrameNotification(KGLMediaPlayerFrameNotification *) override
    {
        return nullptr;
    }
    KGLVideoInputStream *GetVideoInputStream() override { return nullptr; }
    void ReservedVideoHook(uint32_t) override {}

    int m_nOpenResult;
    int m_nOpens = 0;
    int64_t m_nSeenPosition = -1;
    int m_nSeenByte = -1;
    float m_lastVolume = -1.0f;
    KSystem::KFileInterface *m_pOwnedFile = nullptr;
    // Runs on over all tests and is not reset, so a test compares it with a value it read earlier.
    static std::atomic<int> s_nDestroyed;
};
std::atomic<int> FakeMovie::s_nDestroyed{0};

// The system framework's player the front end makes in the tests that
// install it: a FakeMovie answering as g_nFakeResult says.
int g_nFakeResult = 1;
// The newest fake made by MakeFake. The front end that asked for it owns it, so it may be used
// only while that front end holds it.
FakeMovie *g_pLastFake = nullptr;
// The result is fixed when the fake is built, so g_nFakeResult has to be set before the Open or
// OpenFile that leads here.
KGLMediaPlayerInterface *MakeFake()
{
    g_pLastFake = new FakeMovie(g_nFakeResult);
    return g_pLastFake;
}

// Returns the full path, or an empty string when the file cannot be created, which the tests
// assert against. The name is appended to the folder as it is, with no separator added.
std::wstring WriteTemp(const wchar_t *pwszName, const Bytes &bytes)
{
    const std::wstring path = nolvix_test::PrivateTempFolder() + pwszName;
    FILE *f = _wfopen(path.c_str(), L"wb");
    if (f == nullptr)
        return std::wstring();
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
}

// A small lossless movie of 10 frames. The picture size is left at the spec's default, which the
// tests below expect to be 64 wide.
Bytes Movie(bool sound)
{
    QVDTest::MovieSpec spec;
    spec.lossy = false;
    spec.frames = 10;
    spec.duration = 1000;
    spec.sound = sound;
    return QVDTest::WriteMovie(spec);
}

bool WaitFor(const std::function<bool()> &condition, int nMilliseconds = 60000)
{
    // Adds up the requested sleeps, not the time that passed, so the real wait can be longer: the
    // default 60000 allows 12000 checks. The condition is tested once more after the last sleep.
    for (int waited = 0; waited < nMilliseconds; waited += 5)
    {
        if (condition())
            return true;
        MediaPlatform::SleepFor(5);
    }
    return condition();
}

// Sets up the library once for the suite, and COM and the sound device factory for each test. The
// factories and line volumes are process-wide, so TearDown has to put them back or one test would
// change the next.
class MediaPlayerFrontEnd : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { KovaraGL::Initialize(); }
    static void TearDownTestSuite() { KovaraGL::Finalize(); }
    void SetUp() override
    {
        ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // Has to come before a test opens a movie with sound. gtest builds a new fixture for each
        // test, so m_devices starts empty and Last cannot return a device of an earlier test.
        KGLSoundPlayer::SetDevicePlayerFactory(&MakeDevice, &m_devices);
    }
    void TearDown() override
    {
        // The factory holds the address of m_devices, which dies with this fixture, so it must be
        // withdrawn first.
        KGLSoundPlayer::SetDevicePlayerFactory(nullptr, nullptr);
        // Without this, MakeFake would stay installed and the AVI step, which expects the real
        // DirectShow back end, would get a FakeMovie.
        KGLMediaPlayer::SetSystemPlayerFactory(nullptr);
        KGLAudioPlayer::SetLineVolume(KGLAudioPlayer::lineMusic, 1.0);
        ::CoUninitialize();
    }

    Devices m_devices;
};

} // namespace

TEST_F(MediaPlayerFrontEnd, AnEmptyFrontEndGivesItsNoBackEndAnswers)
{
    KGLMediaPlayer player;
    EXPECT_EQ(nullptr, player.GetPlayer());
    EXPECT_EQ(uint32_t(KGLAudioPlayer::lineComposition), player.GetVolumeLine());
    // The sevens are markers: GetVideoSize answers 1 here and must leave its outputs alone.
    int32_t w = 7, h = 7;
    float volume = 0.5f;
    // The calls run in the order listed while the table is filled, and the loop then checks the
    // results by name. SetVideoView is the one entry that answers 0 without a back end.
    const struct
    {
        const char *name;
        int result;
        int expected;
    } actions[] = {
        {"GetVideoSize", player.GetVideoSize(&w, &h), 1},
        {"SetVideoView", player.SetVideoView(nullptr, 0, 0, 10, 10, 0, 0), 0},
        {"DrawVideo", player.DrawVideo(nullptr, 0, 0, 10, 10, 0, 0), 1},
        {"SetLoop", player.SetLoop(true, 0, 100), 1},
        {"Pause", player.Pause(), 1},
        {"Restart", player.Restart(), 1},
        {"Play", player.Play(0), 1},
        {"Stop", player.Stop(), 1},
        {"Close", player.Close(), 1},
        {"GetVolume", player.GetVolume(&volume, 1), 1},
        {"SetVolume", player.SetVolume(&volume, 1), 1},
    };
    for (const auto &a : actions)
        EXPECT_EQ(a.expected, a.result) << a.name;
    EXPECT_EQ(7, w);
    EXPECT_FALSE(player.IsPlaying());
    EXPECT_FALSE(player.IsPaused());
    EXPECT_EQ(0u, player.GetSampleFrequency());
    EXPECT_EQ(0, player.GetTotalLength());
    EXPECT_EQ(0, player.GetPosition());
    EXPECT_EQ(nullptr, player.SetFrameNotification(nullptr));
    EXPECT_EQ(nullptr, player.GetAudioInputStream());
    EXPECT_EQ(nullptr, player.GetVideoInputStream());
    // Returns nothing, so the point is that it gets through without a back end.
    player.SeekPosition(10);

    player.SetVolumeLine(KGLAudioPlayer::lineVoice);
    // The clone comes back as the audio interface, so the runtime-class cast has to find the front
    // end in it. Both pointers refer to one object, which is deleted once, through pClone.
    KGLAudioPlayerInterface *pClone = player.ClonePlayer();
    KGLMediaPlayer *pFront = KSystem::TypedCast<KGLMediaPlayer>(pClone);
    ASSERT_NE(nullptr, pFront);
    EXPECT_EQ(nullptr, pFront->GetPlayer());
    EXPECT_EQ(uint32_t(KGLAudioPlayer::lineVoice), pFront->GetVolumeLine());
    delete pClone;
}

TEST_F(MediaPlayerFrontEnd, BackEndsFollowTheFileAndAQVDMovieOpensAgainAfterAnAvi)
{
    const std::wstring qvd = WriteTemp(L"front_end_movie.qvd", Movie(false));
    const std::wstring avi = WriteTemp(
        L"front_end_raw.avi", Bytes(avi_fixture::kRaw24Pcm, avi_fixture::kRaw24Pcm + sizeof(avi_fixture::kRaw24Pcm)));
    ASSERT_FALSE(qvd.empty());
    ASSERT_FALSE(avi.empty());
    KGLMediaPlayer player;
    // One player goes through all three steps, so the second and third open start with the back
    // end the step before left in place.
    const struct
    {
        const std::wstring *path;
        const NSLRuntimeClass *backEnd;
        int32_t width;
    } steps[] = {
        {&qvd, &KGLQVDMediaPlayer::m_RuntimeClass, 64},
        {&avi, &KGLDSRenderMediaPlayer::m_RuntimeClass, avi_fixture::kWidth},
        // The mended order: a QVD player gets its turn before the system
        // framework, which cannot read the engine's own movies.
        {&qvd, &KGLQVDMediaPlayer::m_RuntimeClass, 64},
    };
    for (const auto &step : steps)
    {
        // The open may build a DirectShow graph, so it runs inside the graph lock helper, which
        // hands back the result. It is an ASSERT because the lines below use the back end.
        ASSERT_EQ(0, dshow_test::OneGraphAtATime([&] { return player.Open(step.path->c_str(), 0, nullptr); }))
            << step.backEnd->m_pszClassName;
        ASSERT_NE(nullptr, player.GetPlayer());
        // Compares the class records by address, so this demands the exact class; IsKindOf would
        // also accept a derived one.
        EXPECT_EQ(step.backEnd, player.GetPlayer()->GetRuntimeClass());
        EXPECT_TRUE(player.IsOwnedPlayer());
        EXPECT_TRUE(player.IsKindOf(step.backEnd));
        // DynamicCast returns a void pointer, so the expected address is converted as well. It
        // must be the back end's address, not the front end's.
        EXPECT_EQ(static_cast<void *>(player.GetPlayer()), player.DynamicCast(step.backEnd));
        // The front end's own classes, and the embedded audio player.
        EXPECT_TRUE(player.IsKindOf(&KGLMediaPlayer::m_RuntimeClass));
        EXPECT_TRUE(player.IsKindOf(&KGLAudioPlayer::m_RuntimeClass));
        EXPECT_EQ(&player.GetAudioPlayer(), KSystem::TypedCast<KGLAudioPlayer>(&player));
        // The embedded audio player works on the very same back end, not on one of its own.
        EXPECT_EQ(player.GetPlayer(), player.GetAudioPlayer().GetPlayer());
        // Starting at -1 keeps a call that writes nothing from passing.
        int32_t w = -1, h = -1;
        EXPECT_EQ(0, player.GetVideoSize(&w, &h));
        EXPECT_EQ(step.width, w);
    }
    // Neither back end reads a missing file: the QVD player's status, and
    // the front end is empty.
    EXPECT_EQ(1, player.Open((qvd + L".missing").c_str(), 0, nullptr));
    // The QVD back end of the third step must be gone too, so the casts and Play answer as on a
    // front end that was never opened.
    EXPECT_EQ(nullptr, player.GetPlayer());
    EXPECT_FALSE(player.IsKindOf(&KGLQVDMediaPlayer::m_RuntimeClass));
    EXPECT_EQ(1, player.Play(0));
    ::DeleteFileW(qvd.c_str());
    ::DeleteFileW(avi.c_str());
}

TEST_F(MediaPlayerFrontEnd, OpenFileSeeksBackAndKeepsTheFileAliveBetweenAttempts)
{
    KGLMediaPlayer::SetSystemPlayerFactory(&MakeFake);
    Bytes junk(600, 0);
    // Neighbouring bytes differ, so a wrong position shows up as a wrong byte: index 0 holds 1,
    // index 5 holds 5 * 13 + 1 = 66.
    for (size_t i = 0; i < junk.size(); ++i)
        junk[i] = static_cast<uint8_t>(i * 13 + 1);
    const struct
    {
        const char *name;
        Bytes bytes;
        int fakeResult;
        int expected;
        // Says whether the fake should end up as the back end. It also picks the starting position
        // and the checks below.
        bool fakeBackEnd;
        // Deletions counted once the player is gone: 1 if a back end took the file, 0 if it is
        // still the test's to delete.
        int deletedWithPlayer;
    } cases[] = {
        // The QVD player opens it and owns it from then on.
        {"qvd", Movie(false), 1, 0, false, 1},
        // The QVD player fails; the framework's player sees the file where
        // it was handed over and takes it.
        {"framework takes it", junk, 0, 0, true, 1},
        // Nothing opens it: the file stays the caller's.
        {"nothing opens it", junk, 1, 1, false, 0},
    };
    for (const auto &c : cases)
    {
        // Both are set before OpenFile: MakeFake reads the result when it runs, and a null
        // g_pLastFake afterwards means it was not called.
        g_nFakeResult = c.fakeResult;
        g_pLastFake = nullptr;
        CountedFile::s_nDeleted = 0;
        CountedFile *pFile = new CountedFile(c.bytes);
        // The fake's case starts at 5 so that going back to the hand-over position can be told
        // from rewinding to 0. The other cases start at 0, where the movie's data begins.
        pFile->Seek(c.fakeBackEnd ? 5 : 0, KSystem::KFileInterface::seekBegin);
        {
            // The inner scope destroys the player, and with it an owned back end and its file,
            // before the deletions are compared below.
            KGLMediaPlayer player;
            EXPECT_EQ(c.expected, dshow_test::OneGraphAtATime([&] { return player.OpenFile(pFile, true, 0); }))
                << c.name;
            // While the player lives the count must be 0 in each case: a failed attempt that
            // deleted the file would show as 1.
            EXPECT_EQ(0, CountedFile::s_nDeleted.load()) << c.name;
            if (c.fakeBackEnd)
            {
                ASSERT_NE(nullptr, g_pLastFake) << c.name;
                EXPECT_EQ(g_pLastFake, player.GetPlayer()) << c.name;
                EXPECT_EQ(5, g_pLastFake->m_nSeenPosition) << c.name;
                EXPECT_EQ(junk[5], g_pLastFake->m_nSeenByte) << c.name;
            }
            else if (c.expected == 0)
                EXPECT_TRUE(player.IsKindOf(&KGLQVDMediaPlayer::m_RuntimeClass)) << c.name;
            else
                EXPECT_EQ(nullptr, player.GetPlayer()) << c.name;
        }
        EXPECT_EQ(c.deletedWithPlayer, CountedFile::s_nDeleted.load()) << c.name;
        // The test deletes the file only where no back end took it; otherwise this would be a
        // second delete.
        if (c.deletedWithPlayer == 0)
            delete pFile;
    }
}

TEST_F(MediaPlayerFrontEnd, ABorrowedBackEndThatFailsIsKeptAndAnOwnedOneGivesWay)
{
    KGLMediaPlayer::SetSystemPlayerFactory(&MakeFake);
    // The framework's fake would succeed, so if the front end wrongly went on to it, the open
    // below would answer 0 and not 7.
    g_nFakeResult = 0;
    // Lives on the stack and is declared before the player, so it outlives it. It is attached with
    // false because the player must not delete it.
    FakeMovie borrowed(7);
    KGLMediaPlayer player;
    player.AttachPlayer(&borrowed, false);
    EXPECT_EQ(&borrowed, player.GetAudioPlayer().GetPlayer());
    EXPECT_EQ(7, player.Open(L"anything.mov", 0, nullptr));
    EXPECT_EQ(&borrowed, player.GetPlayer());
    EXPECT_FALSE(player.IsOwnedPlayer());
    // A single open: the failure is passed straight back, with no second try.
    EXPECT_EQ(1, borrowed.m_nOpens);

    // An owned back end of another kind gives way to a QVD player, and then
    // to the framework's player, which opens it here.
    const int nDestroyed = FakeMovie::s_nDestroyed;
    // The 3 this one answers must not reach the caller, since a later back end succeeds.
    player.AttachPlayer(new FakeMovie(3), true);
    EXPECT_EQ(0, player.Open(L"anything.mov", 0, nullptr));
    // Exactly one more: the owned fake. The borrowed one is only let go, and deleting it would
    // have raised the count as well.
    EXPECT_EQ(nDestroyed + 1, FakeMovie::s_nDestroyed.load());
    EXPECT_EQ(g_pLastFake, player.GetPlayer());
    EXPECT_EQ(1, g_pLastFake->m_nOpens);
    EXPECT_EQ(g_pLastFake, player.GetAudioPlayer().GetPlayer());
}

TEST_F(MediaPlayerFrontEnd, TheVolumeLineAndFadesReachTheMoviesSound)
{
    KGLMediaPlayer player;
    player.SetVolumeLine(KGLAudioPlayer::lineMusic);
    ASSERT_EQ(0, player.OpenFile(QVDTest::MemoryFile(Movie(true)), true, 0));
    ASSERT_TRUE(player.IsKindOf(&KGLQVDMediaPlayer::m_RuntimeClass));
    // The device is made while the movie is opened, so it can be fetched before Play.
    VolumeDevice *pDevice = m_devices.Last();
    ASSERT_NE(nullptr, pDevice);

    // Set before Play, which must pass it on: the movie's own volume of 1.0 times 0.5 gives 0.5 at
    // the device.
    KGLAudioPlayer::SetLineVolume(KGLAudioPlayer::lineMusic, 0.5);
    ASSERT_EQ(0, player.Play(0));
    KGLAudioPlayer *pAudio = KSystem::TypedCast<KGLAudioPlayer>(&player);
    ASSERT_EQ(&player.GetAudioPlayer(), pAudio);
    // The mask holds the bit of the chosen line plus the two lowest bits.
    EXPECT_EQ((1u << KGLAudioPlayer::lineMusic) | 3u, pAudio->GetVolumeLineMask());
    EXPECT_NEAR(0.5, pDevice->m_volume.load(), 1e-4);
    // A line-volume change reaches the playing movie.
    KGLAudioPlayer::SetLineVolume(KGLAudioPlayer::lineMusic, 0.25);
    EXPECT_NEAR(0.25, pDevice->m_volume.load(), 1e-4);
    // Puts the device back at 0.5. Left at 0.25, it would already show the value the fade is
    // waited for, and the wait would prove nothing.
    KGLAudioPlayer::SetLineVolume(KGLAudioPlayer::lineMusic, 0.5);

    // A fade addressed to the movie as an audio player.
    const float target[2] = {0.5f, 0.5f};
    pAudio->BeginFadeVolume(target, 2, 90);
    // The fade goes on after BeginFadeVolume returns, so the device is polled. It receives the
    // faded volume times the line volume, 0.5 * 0.5 = 0.25.
    EXPECT_TRUE(WaitFor([&] { return std::fabs(pDevice->m_volume.load() - 0.25f) < 1e-4; }));
    float volumes[2] = {0, 0};
    ASSERT_EQ(0, player.GetVolume(volumes, 2));
    // The player reports its own volume, without the line's share: 0.5 here although the device is
    // at 0.25.
    EXPECT_NEAR(0.5, volumes[0], 1e-4);

    // The mask is the volume line's again at the next Play.
    pAudio->SetVolumeLineMask(0);
    // With mask 0 no line scales the sound, so the device gets the plain 0.5. After Stop and Play
    // it is back at 0.25, which shows that Play rebuilt the mask.
    EXPECT_NEAR(0.5, pDevice->m_volume.load(), 1e-4);
    ASSERT_EQ(0, player.Stop());
    ASSERT_EQ(0, player.Play(0));
    EXPECT_NEAR(0.25, pDevice->m_volume.load(), 1e-4);
    EXPECT_EQ(0, player.Stop());
}

TEST_F(MediaPlayerFrontEnd, ClonesOwnACloneOfTheBackEndOnTheSameLine)
{
    KGLMediaPlayer player;
    player.SetVolumeLine(KGLAudioPlayer::lineSound);
    ASSERT_EQ(0, player.OpenFile(QVDTest::MemoryFile(Movie(false)), true, 0));
    KGLAudioPlayerInterface *pClone = player.ClonePlayer();
    KGLMediaPlayer *pFront = KSystem::TypedCast<KGLMediaPlayer>(pClone);
    ASSERT_NE(nullptr, pFront);
    EXPECT_EQ(uint32_t(KGLAudioPlayer::lineSound), pFront->GetVolumeLine());
    ASSERT_NE(nullptr, pFront->GetPlayer());
    // A back end of its own, and owned, so deleting the clone below leaves the original player's
    // back end intact for the checks that follow.
    EXPECT_NE(player.GetPlayer(), pFront->GetPlayer());
    EXPECT_TRUE(pFront->IsOwnedPlayer());
    EXPECT_TRUE(pFront->IsKindOf(&KGLQVDMediaPlayer::m_RuntimeClass));
    int32_t w = 0, h = 0;
    EXPECT_EQ(0, pFront->GetVideoSize(&w, &h));
    // The width shows that the cloned back end has the movie open, not just the right class.
    EXPECT_EQ(64, w);
    delete pClone;
    // Close lets the embedded player drop the back end; Play borrows it
    // again.
    EXPECT_EQ(0, player.Close());
    EXPECT_EQ(nullptr, player.GetAudioPlayer().GetPlayer());
    // The front end itself keeps its back end through Close.
    EXPECT_NE(nullptr, player.GetPlayer());
}
