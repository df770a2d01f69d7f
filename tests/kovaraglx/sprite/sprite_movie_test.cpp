// The movie sprite over a fake media player that records its calls and
// sends frame notifications from a thread of its own: the controls without
// a player, a failed open, the view rectangle and window through translated
// ancestors and a basic form's stub, the view sent again when the sprite
// moves or is attached, the end flag, the volume lines, the saved body, a
// saved movie resumed, duplicates, frame notifications racing a moving and
// closing sprite (both classes poison their memory when deleted); then a
// QVD movie through the real front end in a window sprite.
#include "base/nsl_win32.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/media/kgl_audio_player.h"
#include "common/kovaragl/media/kgl_media_player.h"
#include "common/kovaragl/media/kgl_qvd_media_player.h"
#include "common/kovaraglx/sprite/kglx_basic_form.h"
#include "common/kovaraglx/sprite/kglx_basic_form_nested.h"
#include "common/kovaraglx/sprite/kglx_sprite_movie.h"
#include "tests/support/kovaragl/qvd_movie_helpers.h"
#include "tests/support/kovaraglx/sprite_test_window_producer.h"
#include "tests/support/test_isolation.h"
#include "win32/kovaraglx/sprite/kglx_window_sprite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

using namespace KovaraGL;

namespace {

typedef std::vector<uint8_t> Bytes;

// Memory of a deleted object is filled with 0xDD and never reused, so a
// late call through a stale pointer meets garbage instead of a live object.
void *PoisonedNew(size_t n)
{
    void *p = std::malloc(n);
    // An operator new that may throw must not return null, so a failed malloc becomes bad_alloc.
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
// n comes from the sized operator delete of the class. With a virtual destructor it is the size of
// the most derived object, so the fill covers the whole of it.
void PoisonedDelete(void *p, size_t n)
{
    if (p != nullptr)
        std::memset(p, 0xDD, n);
}

// Takes the volumes the front end's embedded audio player hands on.
class VolumeSink : public KGLMediaPlayerInterface
{
public:
    // The methods a test does not watch give fixed answers. SetVolume is the one that records
    // something.
    int Open(const wchar_t *, int64_t, KSystem::KEnvironmentInterface *) override { return 0; }
    int OpenFile(KSystem::KFileInterface *, bool, int64_t) override { return 1; }
    KGLAudioPlayerInterface *ClonePlayer() override { return new VolumeSink; }
    int Close() override { return 0; }
    int Play(int64_t) override { return 0; }
    int Stop() override { return 0; }
    int SetLoop(bool, int64_t, int64_t) override { return 0; }
    int Pause() override { return 0; }
    int Restart() override { return 0; }
    int GetVolume(float *, uint32_t) override { return 1; }
    int SetVolume(const float *pVolumes, uint32_t nChannels) override
    {
        // The counter shows that a volume was sent again even when its value is the same as
        // before.
        ++m_nSets;
        // The first channel stands for the rest. -1 marks a call without channels, or no call yet,
        // as it cannot be mistaken for a real volume.
        m_last = nChannels != 0 ? pVolumes[0] : -1.0f;
        return 0;
    }
    bool IsPlaying() override { return false; }
    bool IsPaused() override { return false; }
    uint32_t GetSampleFrequency() override { return 0; }
    int64_t GetTotalLength() override { return 0; }
    int64_t GetPosition() override { return 0; }
    void SeekPosition(int64_t) override {}
    KGLAudioInputStream *GetAudioInputStream() override { return nullptr; }
    void ReservedHook(uint32_t) override {}
    void SetMutex(KSystem::KSharableMutex *) override {}
    int GetVideoSize(int32_t *, int32_t *) override { return 1; }
    int SetVideoView(KGLAbstractWindow *, int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t) override { return 0; }
    int DrawVideo(KGLPaintContextInterface *, int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t) override
    {
        return 1;
    }
    KGLMediaPlayerFrameNotification *SetFrameNotification(KGLMediaPlayerFrameNotification *) override
    {
        return nullptr;
    }
    KGLVideoInputStream *GetVideoInputStream() override { return nullptr; }
    void ReservedVideoHook(uint32_t) override {}

    std::atomic<int> m_nSets{0};
    std::atomic<float> m_last{-1.0f};
};

// One SetVideoView call as received, without its last argument. The window pointer is kept for
// comparison and is not owned.
struct View
{
    KGLAbstractWindow *pWindow;
    int32_t x, y, w, h;
    uint32_t mode;
};

// A media player that records what it is told; its thread sends frame
// notifications on request.
class FakePlayer : public KGLMediaPlayer
{
public:
    // The base class gets the sink as its inner player, so the volume it works out from the volume
    // lines ends up where a test can read it.
    FakePlayer() : m_pSink(new VolumeSink) { KGLMediaPlayer::AttachPlayer(m_pSink, true); }
    ~FakePlayer() override
    {
        // The thread uses this object, so it has to end before the members go; destroying a
        // std::thread that is still joinable would end the process.
        StopSending();
        ++s_nDestroyed;
    }
    static void *operator new(size_t n) { return PoisonedNew(n); }
    static void operator delete(void *p, size_t n) { PoisonedDelete(p, n); }

    int Open(const wchar_t *pwszPath, int64_t, KSystem::KEnvironmentInterface *) override
    {
        Note(std::string("Open ") + (pwszPath != nullptr ? Narrow(pwszPath) : std::string("null")));
        // The result is static because the sprite makes the player itself: a test has to choose
        // the failure before there is an object to set it on.
        return s_nOpenResult;
    }
    KGLAudioPlayerInterface *ClonePlayer() override
    {
        // The call is logged at the source. The clone starts with an empty log, so its log holds
        // just what the sprite tells it afterwards.
        Note("Clone");
        FakePlayer *pClone = new FakePlayer;
        s_pLastMade = pClone;
        return pClone;
    }
    int Play(int64_t flags) override
    {
        // The flags go into the log, so a test can check that they survive a duplicate or a load.
        Note("Play " + std::to_string(flags));
        m_bPlaying = true;
        m_bPaused = false;
        return 0;
    }
    int Stop() override
    {
        Note("Stop");
        m_bPlaying = false;
        return 0;
    }
    int Pause() override
    {
        Note("Pause");
        m_bPaused = true;
        return 0;
    }
    int Restart() override
    {
        Note("Restart");
        m_bPaused = false;
        return 0;
    }
    int SetLoop(bool bLoop, int64_t nStart, int64_t nEnd) override
    {
        Note("SetLoop " + std::to_string(bLoop) + " " + std::to_string(nStart) + " " + std::to_string(nEnd));
        return 0;
    }
    int GetVolume(float *pVolumes, uint32_t nChannels) override
    {
        // Channels beyond the eight stored ones read as full volume.
        for (uint32_t i = 0; i < nChannels; ++i)
            pVolumes[i] = i < 8 ? m_volumes[i] : 1.0f;
        return 0;
    }
    int SetVolume(const float *pVolumes, uint32_t nChannels) override
    {
        // The log holds the channel count; the values are compared through m_volumes. Channels
        // past the eighth are dropped.
        Note("SetVolume " + std::to_string(nChannels));
        for (uint32_t i = 0; i < nChannels && i < 8; ++i)
            m_volumes[i] = pVolumes[i];
        return 0;
    }
    bool IsPlaying() override { return m_bPlaying; }
    bool IsPaused() override { return m_bPaused; }
    uint32_t GetSampleFrequency() override { return 1000; }
    int64_t GetTotalLength() override { return 5000; }
    int64_t GetPosition() override { return m_nPosition; }
    void SeekPosition(int64_t nPosition) override
    {
        // The position changes here and nowhere else, even while playing, so a saved position can
        // be compared exactly.
        Note("Seek " + std::to_string(nPosition));
        m_nPosition = nPosition;
    }
    int GetVideoSize(int32_t *pWidth, int32_t *pHeight) override
    {
        *pWidth = 40;
        *pHeight = 30;
        return 0;
    }
    int SetVideoView(KGLAbstractWindow *pWindow, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t mode,
                     uint32_t) override
    {
        // Views arrive from the test thread through PlayMovie and from the player's thread through
        // a frame, so the list is locked.
        std::lock_guard<std::mutex> lock(m_lock);
        m_views.push_back({pWindow, x, y, w, h, mode});
        return 0;
    }
    int DrawVideo(KGLPaintContextInterface *, int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t) override
    {
        return 0;
    }
    KGLMediaPlayerFrameNotification *SetFrameNotification(KGLMediaPlayerFrameNotification *pNotification) override
    {
        // Hands back the notification that was set before, as the interface asks for.
        KGLMediaPlayerFrameNotification *pPrevious = m_pNotification;
        m_pNotification = pNotification;
        return pPrevious;
    }

    // Sends the notifications from the player's own thread: n frames, then
    // one end when asked.
    void SendFrames(int n, bool bEnd, int nPauseEvery = 0)
    {
        // The previous thread must be joined first, since assigning to a joinable std::thread ends
        // the process. m_bStop is cleared after that, so the old thread cannot see it reset and
        // carry on.
        StopSending();
        m_bStop = false;
        m_thread = std::thread([this, n, bEnd, nPauseEvery] {
            for (int i = 0; i < n && !m_bStop; ++i)
            {
                if (m_pNotification != nullptr)
                    m_pNotification->OnFrameUpdated(this);
                // Counted after the notification has returned, so a count of 300 means that 300
                // frames were handled completely. The count is not reset between calls of
                // SendFrames.
                ++m_nSent;
                // Giving up the time slice now and then lets the test thread run between the
                // frames.
                if (nPauseEvery != 0 && i % nPauseEvery == 0)
                    ::Sleep(0);
            }
            // A thread that was told to stop leaves out the end notification as well.
            if (bEnd && !m_bStop && m_pNotification != nullptr)
                m_pNotification->OnPlayFinished(this);
        });
    }
    void WaitSent()
    {
        // After the join, what the frames did is complete and visible to the test, and a second
        // call does nothing.
        if (m_thread.joinable())
            m_thread.join();
    }
    void StopSending()
    {
        // Sets the flag before joining: a notification already under way is finished, and no
        // further one starts.
        m_bStop = true;
        WaitSent();
    }

    // Returns a copy made under the lock, so a test can go through it while the thread is still
    // sending.
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls;
    }
    std::vector<View> Views()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_views;
    }

    VolumeSink *m_pSink;
    std::atomic<bool> m_bPlaying{false};
    std::atomic<bool> m_bPaused{false};
    std::atomic<int64_t> m_nPosition{0};
    float m_volumes[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    std::atomic<int> m_nSent{0};
    KGLMediaPlayerFrameNotification *m_pNotification = nullptr;

    // Shared by the players of the whole program. SetUp resets the result and the pointer but not
    // the destruction count, so tests compare that with a value they took before.
    static int s_nOpenResult;
    static FakePlayer *s_pLastMade;
    static std::atomic<int> s_nDestroyed;

private:
    static std::string Narrow(const wchar_t *p)
    {
        std::string s;
        // Cuts each character to its low byte, which is enough for the plain ASCII names used
        // here.
        for (; *p != 0; ++p)
            s += static_cast<char>(*p);
        return s;
    }
    void Note(const std::string &call)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.push_back(call);
    }
    // Guards m_calls and m_views; the state flags, the position and the sent count are atomics
    // instead.
    std::mutex m_lock;
    std::vector<std::string> m_calls;
    std::vector<View> m_views;
    std::thread m_thread;
    std::atomic<bool> m_bStop{true};
};
int FakePlayer::s_nOpenResult = 0;
FakePlayer *FakePlayer::s_pLastMade = nullptr;
std::atomic<int> FakePlayer::s_nDestroyed{0};

// The factory the sprite calls for a new player. It has the signature SetPlayerFactory takes, so
// the player is also left in s_pLastMade.
KGLMediaPlayer *MakeFake()
{
    FakePlayer::s_pLastMade = new FakePlayer;
    return FakePlayer::s_pLastMade;
}

// The movie sprite with poisoned deletion.
class TestMovie : public KGLSpriteMovie
{
public:
    static void *operator new(size_t n) { return PoisonedNew(n); }
    static void operator delete(void *p, size_t n) { PoisonedDelete(p, n); }
    // The cast is valid as long as the fixture's factory is set, because the players are then made
    // by MakeFake or cloned from one.
    FakePlayer *Fake() const { return static_cast<FakePlayer *>(GetPlayer()); }
};

KGLAbstractWindow *WindowOf(KGLWindowSprite &window)
{
    // Names the KGLWindow base on the way to KGLAbstractWindow, giving the pointer that the
    // recorded views are compared with.
    return static_cast<KGLWindow *>(&window);
}

Bytes Saved(KGLSprite &sprite)
{
    KSystem::KSmartBuffer buffer;
    // An EXPECT and not an ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that has to return the bytes.
    EXPECT_EQ(0, sprite.SaveObject(&buffer));
    Bytes bytes(static_cast<size_t>(buffer.GetLength()));
    // Saving leaves the position at the end, so without going back to the start the read would
    // find nothing.
    buffer.Seek(0, KSystem::KFileInterface::seekBegin);
    if (!bytes.empty())
        buffer.Read(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

void Put32(Bytes &b, uint32_t v)
{
    // Lowest byte first: 0x3F800000 becomes 00 00 80 3F.
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Put64(Bytes &b, int64_t v)
{
    // Low half first, then the high half. -200 is written as 0xFFFFFF38 and then 0xFFFFFFFF.
    Put32(b, static_cast<uint32_t>(v));
    Put32(b, static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
}

class SpriteMovieTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Has to be set before a movie is opened, as the sprite asks the factory for its player
        // then.
        KGLSpriteMovie::SetPlayerFactory(&MakeFake);
        FakePlayer::s_nOpenResult = 0;
        FakePlayer::s_pLastMade = nullptr;
    }
    // The factory is global. Taking it back lets the live test at the end, which does not use this
    // fixture, get a real player.
    void TearDown() override { KGLSpriteMovie::SetPlayerFactory(nullptr); }
};

} // namespace

TEST_F(SpriteMovieTest, WithoutAPlayerEveryControlAnswersNoAndChangesNothing)
{
    KGLSpriteMovie movie;
    EXPECT_STREQ(L"MovieSprite", movie.GetScriptClassName());
    EXPECT_STREQ("KovaraGL::KGLSpriteMovie", movie.GetClassName());
    EXPECT_TRUE(movie.IsKindOf(&KGLMediaPlayerFrameNotification::m_RuntimeClass));
    std::unique_ptr<NSLObject> pMade(KGLObject::NewObject(L"KovaraGL::KGLSpriteMovie"));
    EXPECT_NE(nullptr, KSystem::TypedCast<KGLSpriteMovie>(pMade.get()));
    float volumes[2] = {0.5f, 0.5f};
    // The calls run while the array is built, in the order listed, and the loop below just
    // compares the results. Controls answer 1 for no player; closing with nothing open counts as
    // success and gives 0.
    const struct
    {
        const char *name;
        int result;
        int expected;
    } cases[] = {
        {"PlayMovie", movie.PlayMovie(0), 1},
        {"StopMovie", movie.StopMovie(), 1},
        {"PauseMovie", movie.PauseMovie(), 1},
        {"RestartMovie", movie.RestartMovie(), 1},
        {"SetMovieLoop", movie.SetMovieLoop(true, 10, 20), 1},
        {"GetVolume", movie.GetVolume(volumes, 2), 1},
        {"SetVolume", movie.SetVolume(volumes, 2), 1},
        {"IsMoviePlaying", movie.IsMoviePlaying(), 0},
        {"IsMoviePaused", movie.IsMoviePaused(), 0},
        {"GetMovieFrequency", int(movie.GetMovieFrequency()), 0},
        {"GetMovieLength", int(movie.GetMovieLength()), 0},
        {"GetMoviePosition", int(movie.GetMoviePosition()), 0},
        {"CloseMovieFile", movie.CloseMovieFile(), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, c.result) << c.name;
    // These return nothing to check; they have to come back without touching the missing player.
    movie.SeekMovie(100);
    movie.ResetVolumeLine();
    movie.SetVolumeLine(KGLAudioPlayer::lineVoice);
    movie.OnUpdateVideoFrame();
    // Started at -5 so that the zeros below prove that GetMovieLoop writes both values even when
    // it answers false.
    int64_t start = -5, end = -5;
    EXPECT_FALSE(movie.GetMovieLoop(&start, &end));
    EXPECT_EQ(0, start);
    EXPECT_EQ(0, end);
    EXPECT_EQ(0, movie.GetMovieSize().w);
    EXPECT_EQ(nullptr, movie.GetPlayer());
    EXPECT_FALSE(movie.HasEndedOfDuration());
    // GetVolume failed above, so it must have left the caller's array as it was.
    EXPECT_EQ(0.5f, volumes[0]);

    // A failed open gives the player's code and deletes the player.
    FakePlayer::s_nOpenResult = 7;
    // The factory still makes a player for an open that fails, so the count must rise by exactly
    // one and the path must stay empty.
    const int nDestroyed = FakePlayer::s_nDestroyed;
    EXPECT_EQ(7, movie.OpenMovieFile(L"missing.qvd"));
    EXPECT_EQ(nDestroyed + 1, FakePlayer::s_nDestroyed.load());
    EXPECT_EQ(nullptr, movie.GetPlayer());
    EXPECT_EQ(0u, movie.GetMoviePath().GetLength());
}

TEST_F(SpriteMovieTest, TheViewReachesTheWindowThroughTranslatedAncestorsAndAFormStub)
{
    // window > host (10, 20) showing a form; a sprite item at (3, 4) hosts
    // outer (30, 40) > inner (5, 6) > the movie (1, 2).
    KGLWindowSprite window;
    auto *pHost = new KGLSprite;
    pHost->SetPosition(10, 20);
    window.AddChild(pHost);
    KGLBasicForm form;
    form.SetHostSprite(pHost);
    auto *pItem = new KGLBasicForm::Sprite;
    pItem->SetPosition(KGLBasicForm::Point{3, 4});
    auto *pOuter = new KGLSprite;
    pOuter->SetPosition(30, 40);
    pItem->SetSprite(pOuter);
    form.AddItem(pItem, L"s");
    auto *pInner = new KGLSprite;
    pInner->SetPosition(5, 6);
    pOuter->AddChild(pInner);
    auto *pMovie = new TestMovie;
    pMovie->SetPosition(1, 2);
    // Attached and not added, because the test detaches and deletes the movie itself at the end.
    pInner->AttachChild(pMovie);

    ASSERT_EQ(0, pMovie->OpenMovieFile(L"clip.qvd"));
    FakePlayer *pFake = pMovie->Fake();
    ASSERT_NE(nullptr, pFake);
    EXPECT_EQ("Open clip.qvd", pFake->Calls().at(0));
    EXPECT_EQ(40, pMovie->GetMovieSize().w);
    EXPECT_EQ(30, pMovie->GetMovieSize().h);
    // Both kinds of play must give the same window and rectangle; just the mode tells whether the
    // owner or the player draws.
    const struct
    {
        int64_t flags;
        uint32_t mode;
    } plays[] = {{0, KGLSpriteMovie::viewOwnerDraws},
                 {KGLSpriteMovie::playDrawDirect, KGLSpriteMovie::viewPlayerDraws}};
    for (const auto &play : plays)
    {
        ASSERT_EQ(0, pMovie->PlayMovie(play.flags));
        // PlayMovie sends a view, so the newest entry belongs to this play. The offsets add up to
        // x = 10 + 3 + 30 + 5 + 1 = 49 and y = 20 + 4 + 40 + 6 + 2 = 72.
        const View view = pFake->Views().back();
        EXPECT_EQ(WindowOf(window), view.pWindow);
        EXPECT_EQ(&window, static_cast<KGLSprite *>(pMovie->GetWindowSprite()));
        // Mapped through the item's placement and the host to the window.
        EXPECT_EQ(49, view.x);
        EXPECT_EQ(72, view.y);
        EXPECT_EQ(40, view.w);
        EXPECT_EQ(30, view.h);
        EXPECT_EQ(play.mode, view.mode);
    }
    // The item's zoom stretches the corners: (36, 48)-(76, 78) in the stub
    // becomes (2x + 3, y / 2 + 4), then the host's offset.
    pItem->SetZoom(KGLBasicForm::Point{2, 0.5f});
    // Stands for a frame from the player. The movie itself has not moved, so the new view has to
    // come from mapping through the ancestors again.
    pMovie->OnUpdateVideoFrame();
    const View zoomed = pFake->Views().back();
    // x = 2 * 36 + 3 + 10 = 85 and y = 48 / 2 + 4 + 20 = 48; the size goes from 40 x 30 to 80 x
    // 15.
    EXPECT_EQ(85, zoomed.x);
    EXPECT_EQ(48, zoomed.y);
    EXPECT_EQ(80, zoomed.w);
    EXPECT_EQ(15, zoomed.h);
    // The video's rectangle in the parent's coordinates (the movie has no
    // image of its own).
    KGLSpriteRect rect = {0, 0, -1, -1};
    // The right and bottom edges are inclusive: 1 + 40 - 1 = 40 and 2 + 30 - 1 = 31. The rectangle
    // starts out empty, so the values must come from the movie.
    EXPECT_TRUE(pMovie->GetSpriteRect(&rect));
    EXPECT_EQ(1, rect.left);
    EXPECT_EQ(2, rect.top);
    EXPECT_EQ(40, rect.right);
    EXPECT_EQ(31, rect.bottom);
    pInner->DetachChild(pMovie);
    delete pMovie;
    // Takes the form off the host while both still exist; the form is destroyed before the window
    // that holds the host.
    form.SetHostSprite(nullptr);
}

TEST_F(SpriteMovieTest, FramesSendTheViewAgainWhenAttachedOrMovedAndTheEndSetsTheFlag)
{
    KGLWindowSprite window;
    TestMovie *pMovie = new TestMovie;
    ASSERT_EQ(0, pMovie->OpenMovieFile(L"clip.qvd"));
    FakePlayer *pFake = pMovie->Fake();
    ASSERT_EQ(0, pMovie->PlayMovie(0));
    ASSERT_EQ(1u, pFake->Views().size());
    // Playing without a parent still sends a view, with a null window. It is the state the first
    // frame after attaching has to replace.
    EXPECT_EQ(nullptr, pFake->Views()[0].pWindow);
    EXPECT_EQ(nullptr, pMovie->GetWindowSprite());

    window.AttachChild(pMovie);
    pMovie->SetPosition(7, 9);
    pFake->SendFrames(1, false);
    // Joining the sender first makes the number of views final before it is checked.
    pFake->WaitSent();
    // Attaching, moving and one frame add a single view together, which already has the new window
    // and the new place.
    ASSERT_EQ(2u, pFake->Views().size());
    EXPECT_EQ(WindowOf(window), pFake->Views()[1].pWindow);
    EXPECT_EQ(7, pFake->Views()[1].x);
    EXPECT_EQ(9, pFake->Views()[1].y);

    // A frame of an unmoved sprite sends nothing; a moved one does.
    pFake->SendFrames(3, false);
    pFake->WaitSent();
    // Three more frames and still two views: a frame compares the place with the one sent last.
    EXPECT_EQ(2u, pFake->Views().size());
    pMovie->SetPosition(12, 9);
    pFake->SendFrames(1, false);
    pFake->WaitSent();
    ASSERT_EQ(3u, pFake->Views().size());
    EXPECT_EQ(12, pFake->Views()[2].x);

    EXPECT_FALSE(pMovie->HasEndedOfDuration());
    // No frames and just the end, so the flag can come from nothing but OnPlayFinished.
    pFake->SendFrames(0, true);
    pFake->WaitSent();
    EXPECT_TRUE(pMovie->HasEndedOfDuration());
    pMovie->ResetEndOfDuration();
    EXPECT_FALSE(pMovie->HasEndedOfDuration());
    pMovie->OnEndOfDuration();
    EXPECT_TRUE(pMovie->HasEndedOfDuration());
    // Playing again clears the flag, so an end reported earlier is not taken for the end of the
    // new run.
    ASSERT_EQ(0, pMovie->PlayMovie(0));
    EXPECT_FALSE(pMovie->HasEndedOfDuration());
    window.DetachChild(pMovie);
    delete pMovie;
}

TEST_F(SpriteMovieTest, VolumeLinesChangeTheMaskAndTheOutputVolume)
{
    KGLSpriteMovie movie;
    ASSERT_EQ(0, movie.OpenMovieFile(L"clip.qvd"));
    FakePlayer *pFake = static_cast<FakePlayer *>(movie.GetPlayer());
    KGLAudioPlayer *pAudio = KSystem::TypedCast<KGLAudioPlayer>(movie.GetPlayer());
    ASSERT_NE(nullptr, pAudio);
    // A line volume is static and applies to the whole program, so the test sets it back to 1.0 at
    // its end.
    KGLAudioPlayer::SetLineVolume(KGLAudioPlayer::lineVoice, 0.5);
    // Taken before the line is chosen, so a higher count shows that SetVolumeLine sends the volume
    // on by itself.
    const int nSets = pFake->m_pSink->m_nSets;
    movie.SetVolumeLine(KGLAudioPlayer::lineVoice);
    // The bit of the chosen line is added to the two low bits, which are still there after the
    // reset below.
    EXPECT_EQ((1u << KGLAudioPlayer::lineVoice) | 3u, pAudio->GetVolumeLineMask());
    EXPECT_GT(pFake->m_pSink->m_nSets.load(), nSets);
    // The movie's own volume is 1, so the line's 0.5 reaches the output unchanged.
    EXPECT_NEAR(0.5f, pFake->m_pSink->m_last.load(), 1e-6);
    movie.ResetVolumeLine();
    EXPECT_EQ(3u, pAudio->GetVolumeLineMask());
    EXPECT_NEAR(1.0f, pFake->m_pSink->m_last.load(), 1e-6);
    KGLAudioPlayer::SetLineVolume(KGLAudioPlayer::lineVoice, 1.0);
}

TEST_F(SpriteMovieTest, TheSavedBodyWithoutAPlayer)
{
    KGLSprite plain;
    plain.SetPosition(3, 4);
    // The body of a plain sprite at the same position is the front part of the movie's body; what
    // the movie adds is appended below.
    Bytes expected = Saved(plain);
    KGLSpriteMovie movie;
    movie.SetPosition(3, 4);
    // The loop range stays stored after the movie is closed; its flag does
    // not.
    ASSERT_EQ(0, movie.OpenMovieFile(L"clip.qvd"));
    // Values other than the defaults, so the range can be recognised in the saved bytes after
    // closing.
    ASSERT_EQ(0, movie.SetMovieLoop(true, 100, -200));
    ASSERT_EQ(0, movie.CloseMovieFile());
    Put32(expected, 0);
    Put32(expected, 0);
    Put32(expected, 1);
    Put64(expected, 0);
    // Eight channel volumes of 1.0f as raw float bits, followed by the loop range set above.
    for (int i = 0; i < 8; ++i)
        Put32(expected, 0x3F800000u);
    Put64(expected, 100);
    Put64(expected, -200);
    EXPECT_EQ(expected, Saved(movie));
}

TEST_F(SpriteMovieTest, ASavedMovieResumesAsItWas)
{
    const struct
    {
        const char *name;
        bool playing;
        bool paused;
        // Loading opens the movie and restores loop, volumes and position but does not play. Play
        // and Pause come from OnLoaded, and a paused movie is played first because a pause needs a
        // running one.
        std::vector<std::string> afterLoad;
        std::vector<std::string> afterOnLoaded;
    } cases[] = {
        {"paused", true, true, {"Open clip.qvd", "SetLoop 1 10 -1", "SetVolume 8", "Seek 1234"}, {"Play 0", "Pause"}},
        {"playing", true, false, {"Open clip.qvd", "SetLoop 1 10 -1", "SetVolume 8", "Seek 1234"}, {"Play 0"}},
        {"stopped", false, false, {"Open clip.qvd", "SetLoop 1 10 -1", "SetVolume 8", "Seek 1234"}, {}},
    };
    for (const auto &c : cases)
    {
        KGLSpriteMovie source;
        ASSERT_EQ(0, source.OpenMovieFile(L"clip.qvd"));
        FakePlayer *pSource = static_cast<FakePlayer *>(source.GetPlayer());
        ASSERT_EQ(0, source.SetMovieLoop(true, 10, -1));
        // Two channels are set, yet loading logs SetVolume 8: the body holds eight volumes,
        // whatever number was set.
        const float volumes[2] = {0.25f, 0.75f};
        ASSERT_EQ(0, source.SetVolume(volumes, 2));
        source.SetVolumeLine(KGLAudioPlayer::lineMusic);
        source.SeekMovie(1234);
        if (c.playing)
        {
            ASSERT_EQ(0, source.PlayMovie(0));
        }
        if (c.paused)
        {
            ASSERT_EQ(0, source.PauseMovie());
        }
        // Checks the source first, so that a wrong state there is not blamed on saving or loading.
        ASSERT_EQ(pSource->m_bPaused.load(), c.paused);
        const Bytes body = Saved(source);

        KSystem::KSmartBuffer buffer;
        buffer.Write(body.data(), static_cast<uint32_t>(body.size()));
        buffer.Seek(0, KSystem::KFileInterface::seekBegin);
        KGLSpriteMovie loaded;
        ASSERT_EQ(0, loaded.LoadObject(&buffer)) << c.name;
        FakePlayer *pLoaded = static_cast<FakePlayer *>(loaded.GetPlayer());
        ASSERT_NE(nullptr, pLoaded) << c.name;
        EXPECT_EQ(c.afterLoad, pLoaded->Calls()) << c.name;
        EXPECT_EQ(0.25f, pLoaded->m_volumes[0]) << c.name;
        EXPECT_EQ(0.75f, pLoaded->m_volumes[1]) << c.name;
        KGLAudioPlayer *pAudio = KSystem::TypedCast<KGLAudioPlayer>(loaded.GetPlayer());
        // The choice of lines is saved too, and comes back without a call in the player's log.
        EXPECT_EQ((1u << KGLAudioPlayer::lineMusic) | 3u, pAudio->GetVolumeLineMask()) << c.name;
        int64_t start = 0, end = 0;
        EXPECT_TRUE(loaded.GetMovieLoop(&start, &end)) << c.name;
        EXPECT_EQ(10, start);
        EXPECT_EQ(-1, end);
        ASSERT_EQ(0, loaded.OnLoaded()) << c.name;
        // OnLoaded must add to the log and repeat none of the steps that loading has already done.
        std::vector<std::string> expected = c.afterLoad;
        expected.insert(expected.end(), c.afterOnLoaded.begin(), c.afterOnLoaded.end());
        EXPECT_EQ(expected, pLoaded->Calls()) << c.name;
    }

    // A movie that does not open leaves the sprite loaded without a player;
    // a body cut after the path leaves the defaults.
    KGLSpriteMovie source;
    ASSERT_EQ(0, source.OpenMovieFile(L"clip.qvd"));
    ASSERT_EQ(0, source.PlayMovie(0));
    const Bytes body = Saved(source);
    // Set after saving, so the source opened normally and it is the open inside LoadObject that
    // fails.
    FakePlayer::s_nOpenResult = 3;
    {
        KSystem::KSmartBuffer buffer;
        buffer.Write(body.data(), static_cast<uint32_t>(body.size()));
        buffer.Seek(0, KSystem::KFileInterface::seekBegin);
        KGLSpriteMovie loaded;
        // Loading still succeeds: a missing movie costs the sprite its player, not the rest of its
        // state.
        EXPECT_EQ(0, loaded.LoadObject(&buffer));
        EXPECT_EQ(nullptr, loaded.GetPlayer());
        EXPECT_EQ(0, loaded.OnLoaded());
    }
    FakePlayer::s_nOpenResult = 0;
    {
        KSystem::KSmartBuffer buffer;
        // After the path the body holds two 32-bit values, one 64-bit value, eight floats and two
        // 64-bit loop ends: 8 + 8 + 32 + 16 = 64 bytes. Cutting them leaves the path as the last
        // thing that can be read.
        buffer.Write(body.data(), static_cast<uint32_t>(body.size() - 64));
        buffer.Seek(0, KSystem::KFileInterface::seekBegin);
        KGLSpriteMovie loaded;
        EXPECT_EQ(0, loaded.LoadObject(&buffer));
        ASSERT_NE(nullptr, loaded.GetPlayer());
        FakePlayer *pLoaded = static_cast<FakePlayer *>(loaded.GetPlayer());
        EXPECT_EQ((std::vector<std::string>{"Open clip.qvd", "SetLoop 0 0 0", "SetVolume 8", "Seek 0"}),
                  pLoaded->Calls());
        EXPECT_EQ(0, loaded.OnLoaded());
        // The source was playing, but that was stored in the part cut off, so OnLoaded has nothing
        // to resume.
        EXPECT_FALSE(pLoaded->m_bPlaying.load());
    }
    // A path count far beyond the bytes that follow: no movie is opened
    // and nothing is reserved for the count.
    {
        KGLSprite plain;
        Bytes cut = Saved(plain);
        // The count claims about two billion characters and four bytes follow, so the reader has
        // to check it against what is left before it takes any memory.
        Put32(cut, 0x7FFFFFF0u);
        Put32(cut, 0x00410041u);
        KSystem::KSmartBuffer buffer;
        buffer.Write(cut.data(), static_cast<uint32_t>(cut.size()));
        buffer.Seek(0, KSystem::KFileInterface::seekBegin);
        const int nDestroyed = FakePlayer::s_nDestroyed;
        KGLSpriteMovie loaded;
        EXPECT_EQ(0, loaded.LoadObject(&buffer));
        EXPECT_EQ(nullptr, loaded.GetPlayer());
        EXPECT_EQ(0u, loaded.GetMoviePath().GetLength());
        // An unchanged count shows that no player was made and thrown away on the way.
        EXPECT_EQ(nDestroyed, FakePlayer::s_nDestroyed.load());
    }
}

TEST_F(SpriteMovieTest, ADuplicatePlaysAndPausesAsItsSource)
{
    for (bool paused : {false, true})
    {
        KGLSpriteMovie source;
        ASSERT_EQ(0, source.OpenMovieFile(L"clip.qvd"));
        ASSERT_EQ(0, source.SetMovieLoop(true, 5, 50));
        source.SeekMovie(500);
        // Played with a flag other than 0, so the clone's "Play 1" shows that the flags were
        // copied.
        ASSERT_EQ(0, source.PlayMovie(KGLSpriteMovie::playDrawDirect));
        if (paused)
        {
            ASSERT_EQ(0, source.PauseMovie());
        }
        KGLObject *pCopy = source.Duplicate();
        KGLSpriteMovie *pMovie = KSystem::TypedCast<KGLSpriteMovie>(pCopy);
        ASSERT_NE(nullptr, pMovie);
        FakePlayer *pClone = static_cast<FakePlayer *>(pMovie->GetPlayer());
        ASSERT_NE(nullptr, pClone);
        EXPECT_NE(source.GetPlayer(), pMovie->GetPlayer());
        // There is no Open here: the copy gets a clone of the player and then brings it to the
        // source's loop, position and state.
        std::vector<std::string> expected = {"SetLoop 1 5 50", "Seek 500", "Play 1"};
        if (paused)
            expected.push_back("Pause");
        EXPECT_EQ(expected, pClone->Calls()) << paused;
        // The clone must report to the copy; reporting to the source would send its frames to the
        // wrong sprite.
        EXPECT_EQ(static_cast<KGLMediaPlayerFrameNotification *>(pMovie), pClone->m_pNotification);
        EXPECT_EQ(std::wstring(L"clip.qvd"),
                  std::wstring(pMovie->GetMoviePath().GetBuffer(), pMovie->GetMoviePath().GetLength()));
        delete pCopy;
    }
}

TEST_F(SpriteMovieTest, FrameNotificationsRaceAMovingAndClosingSprite)
{
    KGLWindowSprite window;
    for (int round = 0; round < 2; ++round)
    {
        TestMovie *pMovie = new TestMovie;
        window.AttachChild(pMovie);
        ASSERT_EQ(0, pMovie->OpenMovieFile(L"clip.qvd"));
        FakePlayer *pFake = pMovie->Fake();
        ASSERT_EQ(0, pMovie->PlayMovie(0));
        // Up to 1000 frames and the end are sent in the background while the loop below keeps
        // moving the sprite.
        pFake->SendFrames(1000, true, 16);
        // The first round closes while frames still come; the second after
        // the last one.
        const int nCloseAt = round == 0 ? 300 : 1000;
        // Spins until enough frames were handled. The position changes from pass to pass, so a
        // frame usually finds a new place and maps it while this thread is writing the next one.
        for (int i = 0; pFake->m_nSent.load() < nCloseAt; ++i)
        {
            pMovie->SetPosition(i % 50, i % 30);
            if (i % 64 == 0)
                ::Sleep(0);
        }
        // Waits for the end notification as well, which comes after the last counted frame.
        if (round == 1)
            pFake->WaitSent();
        // Read before closing, because closing deletes the player. More than one view means that
        // frames sent some besides the one from PlayMovie.
        EXPECT_GT(pFake->Views().size(), 1u) << round;
        // The player's destructor joins its thread, so no notification can follow once the close
        // has returned, and the sprite may be deleted.
        EXPECT_EQ(0, pMovie->CloseMovieFile());
        EXPECT_EQ(nullptr, pMovie->GetPlayer());
        window.DetachChild(pMovie);
        delete pMovie;
    }
}

namespace {

// The pixel at (x, y) of a picture read by QVDTest::Pixels.
uint32_t PixelAt(const std::vector<uint32_t> &pixels, int32_t width, int32_t x, int32_t y)
{
    // The top byte is dropped, so the comparison covers the colours and ignores alpha. The rows
    // follow each other without gaps.
    return pixels[static_cast<size_t>(y) * width + x] & 0xFFFFFF;
}

} // namespace

TEST(SpriteMovieLive, AQVDMovieShowsItsDecodedFramesInAWindowSprite)
{
    QVDTest::MovieSpec spec;
    // Without loss, so the pixels in the window can be compared for equality and need no
    // tolerance.
    spec.lossy = false;
    spec.frames = 40;
    spec.duration = 4000;
    const Bytes movie = QVDTest::WriteMovie(spec);
    ASSERT_FALSE(movie.empty());
    const std::wstring path = nolvix_test::PrivateTempFolder() + L"sprite_movie_live.qvd";
    FILE *f = _wfopen(path.c_str(), L"wb");
    ASSERT_NE(nullptr, f);
    fwrite(movie.data(), 1, movie.size(), f);
    fclose(f);

    // Must exist before the window sprite, whose construction makes the producer that Last returns
    // on the next line but one.
    kglx_test::SpriteTestWindowProducer::Install install;
    KGLWindowSprite window;
    kglx_test::SpriteTestWindowProducer *pProducer = install.Last();
    ASSERT_NE(nullptr, pProducer);
    KGLSpriteMovie *pMovie = new KGLSpriteMovie;
    pMovie->SetPosition(20, 10);
    window.AttachChild(pMovie);
    ASSERT_EQ(0, window.CreateWindow(L"movie sprite", 160, 120, 0, nullptr));
    ::ShowWindow(window.GetWindowHandle(), SW_SHOW);
    ASSERT_EQ(0, pMovie->OpenMovieFile(path.c_str()));
    ASSERT_NE(nullptr, pMovie->GetPlayer());
    // Confirms that the front end chose the QVD player itself, as no factory is set in this test.
    KGLQVDMediaPlayer *pQVD = KSystem::TypedCast<KGLQVDMediaPlayer>(pMovie->GetPlayer());
    ASSERT_NE(nullptr, pQVD);
    EXPECT_EQ(spec.width, pMovie->GetMovieSize().w);
    // With flags of 0 the owner draws the frames, so they become part of the window's picture that
    // is compared below.
    ASSERT_EQ(0, pMovie->PlayMovie(0));
    EXPECT_EQ(&window, static_cast<KGLSprite *>(pMovie->GetWindowSprite()));

    // Twice: let the movie run, pause it, paint the window and compare the
    // movie's part of the picture with the frame the player decoded.
    std::vector<uint32_t> shown[2];
    int64_t numbers[2] = {-1, -1};
    for (int sample = 0; sample < 2; ++sample)
    {
        ::Sleep(400);
        // The first sample is still playing from PlayMovie. The second starts paused, so it is
        // restarted and given its own time to run before the next pause.
        ASSERT_EQ(0, sample == 0 ? 0 : pMovie->RestartMovie());
        ::Sleep(sample == 0 ? 0 : 400);
        ASSERT_EQ(0, pMovie->PauseMovie());
        ::Sleep(100);
        // The frame number is read back from the decoded picture, so the picture and the player's
        // own counter must agree.
        numbers[sample] = QVDTest::ReadNumber(pQVD->GetCurrentImage());
        EXPECT_EQ(static_cast<int64_t>(pQVD->GetCurrentFrame()), numbers[sample]);
        KSystem::KSignalEvent painted;
        ASSERT_EQ(0, painted.Create(false));
        // Registered before the update is posted; otherwise the paint could be over before anyone
        // waits for it.
        window.AddPaintWaiter(&painted);
        window.PostUpdate(nullptr);
        ASSERT_EQ(0, painted.Wait(20000));
        int32_t w = 0, h = 0;
        const std::vector<uint32_t> frame = QVDTest::Pixels(pQVD->GetCurrentImage(), &w, &h);
        ASSERT_EQ(spec.width, w);
        int32_t tw = 0, th = 0;
        const std::vector<uint32_t> target = QVDTest::Pixels(&pProducer->GetTarget(), &tw, &th);
        ASSERT_EQ(160, tw);
        // Counts the differences, so a wrong picture gives one failure and not thousands.
        int nWrong = 0;
        // Samples every third pixel in both directions. (x, y) of the frame lies at (20 + x, 10 +
        // y) in the window, where the movie was placed.
        for (int32_t y = 0; y < h; y += 3)
            for (int32_t x = 0; x < w; x += 3)
                nWrong += PixelAt(target, tw, 20 + x, 10 + y) != PixelAt(frame, w, x, y) ? 1 : 0;
        EXPECT_EQ(0, nWrong) << sample;
        shown[sample] = target;
    }
    // Different numbers and different pictures show that the movie went on between the samples and
    // that the window followed it.
    EXPECT_NE(numbers[0], numbers[1]);
    EXPECT_NE(shown[0], shown[1]);
    EXPECT_EQ(0, pMovie->StopMovie());
    // Closes the movie before its sprite and the window go, and before the file is deleted, since
    // an open file may refuse that.
    EXPECT_EQ(0, pMovie->CloseMovieFile());
    window.DetachChild(pMovie);
    delete pMovie;
    window.CloseWindow();
    ::DeleteFileW(path.c_str());
}
