// The window-drawing DirectShow media player: the placement of its video
// window as a plain function; with a UI-thread test window and a recording
// video window in place of the graph's, where open, play and layout run,
// what a refusing window gives, the lock given up while the caller waits,
// hiding the video, and the listener during playback and at every end and
// loop end; then the system's own video renderer placing its child window
// over a rectangle of a real window.
#include "common/kovara/ksys_millisecond_clock.h"
#include "common/kovaragl/kgl_image_rect.h"
#include "common/kovaragl/kgl_startup.h"
#include "tests/kovara/thread_test_support.h"
#include "tests/kovara/ui_test_window.h"
#include "tests/kovaragl/media/avi_fixture_data.h"
#include "tests/support/case_watchdog.h"
#include "tests/support/kovaragl/dshow_graph_lock.h"
#include "tests/support/kovaragl/dshow_test_support.h"
#include "tests/support/test_isolation.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovaragl/kgl_dshow_media_player.h"
#include "win32/kovaragl/kgl_media_win32.h"

#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace KovaraGL;
using dshow_test::Counted;
using ThreadTest::WaitUntil;

namespace {

typedef std::vector<uint8_t> Bytes;

// A UI-thread window whose display size and display rectangle the test
// sets.
class DisplayWindow : public KovaraTest::UITestWindow
{
public:
    int GetDisplaySize(KGLSize *pSize) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_bFail)
            return 1;
        *pSize = m_display;
        return 0;
    }
    int GetInternalDisplayPosition(KGLImageRect *pRender, KGLImageRect *pDisplay) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_bFail)
            return 1;
        *pRender = KGLImageRect(0, 0, 640, 480);
        *pDisplay = m_shown;
        return 0;
    }
    void Set(KGLSize display, KGLImageRect shown)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_display = display;
        m_shown = shown;
    }

private:
    std::mutex m_lock;
    KGLSize m_display{640, 480};
    KGLImageRect m_shown{80, 0, 480, 360};
    bool m_bFail = false;
};

// A video window that records what it is told and on which thread; while
// placed it may take the engine-wide mutex (with a time limit).
class RecordingVideoWindow : public Counted<IVideoWindow>
{
public:
    struct Call
    {
        std::string name;
        long a, b, c, d;
        DWORD thread;
    };

    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls;
    }
    std::vector<Call> Named(const char *pszName)
    {
        std::vector<Call> out;
        for (const Call &call : Calls())
            if (call.name == pszName)
                out.push_back(call);
        return out;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.clear();
    }

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IVideoWindow)
        {
            *ppv = static_cast<IVideoWindow *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP GetTypeInfoCount(UINT *) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *, UINT *) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP put_Caption(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_Caption(BSTR *) override { return E_NOTIMPL; }
    STDMETHODIMP put_WindowStyle(long style) override { return Note("put_WindowStyle", style); }
    STDMETHODIMP get_WindowStyle(long *) override { return E_NOTIMPL; }
    STDMETHODIMP put_WindowStyleEx(long) override { return E_NOTIMPL; }
    STDMETHODIMP get_WindowStyleEx(long *) override { return E_NOTIMPL; }
    STDMETHODIMP put_AutoShow(long value) override { return Note("put_AutoShow", value); }
    STDMETHODIMP get_AutoShow(long *) override { return E_NOTIMPL; }
    STDMETHODIMP put_WindowState(long state) override { return Note("put_WindowState", state); }
    STDMETHODIMP get_WindowState(long *) override { return E_NOTIMPL; }
    STDMETHODIMP put_BackgroundPalette(long) override { return E_NOTIMPL; }
    STDMETHODIMP get_BackgroundPalette(long *) override { return E_NOTIMPL; }
    STDMETHODIMP put_Visible(long value) override { return Note("put_Visible", value); }
    STDMETHODIMP get_Visible(long *) override { return E_NOTIMPL; }
    STDMETHODIMP put_Left(long) override { return E_NOTIMPL; }
    STDMETHODIMP get_Left(long *) override { return E_NOTIMPL; }
    STDMETHODIMP put_Width(long) override { return E_NOTIMPL; }
    STDMETHODIMP get_Width(long *) override { return E_NOTIMPL; }
    STDMETHODIMP put_Top(long) override { return E_NOTIMPL; }
    STDMETHODIMP get_Top(long *) override { return E_NOTIMPL; }
    STDMETHODIMP put_Height(long) override { return E_NOTIMPL; }
    STDMETHODIMP get_Height(long *) override { return E_NOTIMPL; }
    STDMETHODIMP put_Owner(OAHWND owner) override { return Note("put_Owner", static_cast<long>(owner)); }
    STDMETHODIMP get_Owner(OAHWND *) override { return E_NOTIMPL; }
    STDMETHODIMP put_MessageDrain(OAHWND drain) override { return Note("put_MessageDrain", static_cast<long>(drain)); }
    STDMETHODIMP get_MessageDrain(OAHWND *) override { return E_NOTIMPL; }
    STDMETHODIMP get_BorderColor(long *) override { return E_NOTIMPL; }
    STDMETHODIMP put_BorderColor(long) override { return E_NOTIMPL; }
    STDMETHODIMP get_FullScreenMode(long *) override { return E_NOTIMPL; }
    STDMETHODIMP put_FullScreenMode(long) override { return E_NOTIMPL; }
    STDMETHODIMP SetWindowForeground(long) override { return E_NOTIMPL; }
    STDMETHODIMP NotifyOwnerMessage(OAHWND, long, LONG_PTR, LONG_PTR) override { return E_NOTIMPL; }
    STDMETHODIMP SetWindowPosition(long left, long top, long width, long height) override
    {
        if (m_bTakeGlobalMutex)
        {
            // Waits at most 5 s, so a caller still holding the mutex fails
            // the test instead of hanging it.
            m_nGlobalLock = KSystem::LockGlobalMutex(5000);
            if (m_nGlobalLock == 0)
                KSystem::UnlockGlobalMutex();
        }
        return Note("SetWindowPosition", left, top, width, height);
    }
    STDMETHODIMP GetWindowPosition(long *, long *, long *, long *) override { return E_NOTIMPL; }
    STDMETHODIMP GetMinIdealImageSize(long *, long *) override { return E_NOTIMPL; }
    STDMETHODIMP GetMaxIdealImageSize(long *, long *) override { return E_NOTIMPL; }
    STDMETHODIMP GetRestorePosition(long *, long *, long *, long *) override { return E_NOTIMPL; }
    STDMETHODIMP HideCursor(long) override { return E_NOTIMPL; }
    STDMETHODIMP IsCursorHidden(long *) override { return E_NOTIMPL; }

    std::atomic<bool> m_bTakeGlobalMutex{false};
    std::atomic<int> m_nGlobalLock{-1};

private:
    HRESULT Note(const char *pszName, long a, long b = 0, long c = 0, long d = 0)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.push_back({pszName, a, b, c, d, ::GetCurrentThreadId()});
        return S_OK;
    }
    std::mutex m_lock;
    std::vector<Call> m_calls;
};

// The player with the graph's video window replaceable: after a
// successful open the recording window (when set) takes the place of the
// graph's.  It notes the thread each open ran on.
class TestPlayer : public KGLDirectShowMediaPlayer
{
public:
    ~TestPlayer() override
    {
        Close();
        if (m_pFake != nullptr)
            m_pFake->Release();
    }
    void UseFake(RecordingVideoWindow *pFake)
    {
        pFake->AddRef();
        m_pFake = pFake;
    }
    IVideoWindow *VideoWindow() const { return m_pVideoWindow; }

    std::atomic<DWORD> m_nOpenThread{0};
    std::atomic<DWORD> m_nPlayThread{0};
    // With a fake control the graph is never run or stopped: the calls
    // answer S_OK and runs are counted; completions are injected.
    std::atomic<bool> m_bFakeControl{false};
    std::atomic<int> m_nRuns{0};
    std::atomic<int> m_nInjectedEnds{0};

protected:
    long ControlGraph(GraphAction action) override
    {
        if (!m_bFakeControl)
            return KGLDirectShowMediaPlayer::ControlGraph(action);
        if (action == graphRun)
            ++m_nRuns;
        return S_OK;
    }
    bool TakeGraphEvent(long &nCode) override
    {
        if (!m_bFakeControl)
            return KGLDirectShowMediaPlayer::TakeGraphEvent(nCode);
        if (m_nInjectedEnds.load() <= 0)
            return false;
        --m_nInjectedEnds;
        nCode = EC_COMPLETE;
        return true;
    }
    int OpenOnUIThread() override
    {
        m_nOpenThread = ::GetCurrentThreadId();
        const int result = KGLDirectShowMediaPlayer::OpenOnUIThread();
        if (result == 0 && m_pFake != nullptr)
        {
            if (m_pVideoWindow != nullptr)
                m_pVideoWindow->Release();
            m_pFake->AddRef();
            m_pVideoWindow = m_pFake;
        }
        return result;
    }
    int PlayOnUIThread() override
    {
        m_nPlayThread = ::GetCurrentThreadId();
        return KGLDirectShowMediaPlayer::PlayOnUIThread();
    }

private:
    RecordingVideoWindow *m_pFake = nullptr;
};

class Listener : public KGLMediaPlayerFrameNotification
{
public:
    void OnFrameUpdated(KGLMediaPlayerInterface *) override { ++m_nFrames; }
    void OnPlayFinished(KGLMediaPlayerInterface *) override { ++m_nFinished; }
    std::atomic<int> m_nFrames{0};
    std::atomic<int> m_nFinished{0};
};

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

std::wstring RawAvi()
{
    return WriteTemp(L"dshow_media_player_raw24.avi",
                     Bytes(avi_fixture::kRaw24Pcm, avi_fixture::kRaw24Pcm + sizeof(avi_fixture::kRaw24Pcm)));
}

class DirectShowMediaPlayerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { KovaraGL::Initialize(); }
    static void TearDownTestSuite() { KovaraGL::Finalize(); }
    void SetUp() override { ::CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    void TearDown() override { ::CoUninitialize(); }
};

} // namespace

TEST(DirectShowMediaPlayerPlacement, TheViewFollowsTheDisplaysOffsetAndScale)
{
    const struct
    {
        const char *name;
        bool reads;
        KGLSize display;
        KGLImageRect shown;
        int32_t view[4];
        bool moved;
        int32_t place[4];
    } cases[] = {
        {"letterboxed", true, {640, 480}, {80, 0, 480, 360}, {10, 20, 320, 240}, true, {90, 20, 240, 180}},
        {"fills its window", true, {640, 480}, {0, 0, 640, 480}, {10, 20, 320, 240}, true, {10, 20, 320, 240}},
        {"reads failed", false, {640, 480}, {80, 0, 480, 360}, {10, 20, 320, 240}, true, {10, 20, 320, 240}},
        {"zero width", true, {0, 480}, {80, 0, 480, 360}, {10, 20, 320, 240}, false, {0, 0, 0, 0}},
        {"zero height", true, {640, 0}, {80, 0, 480, 360}, {10, 20, 320, 240}, false, {0, 0, 0, 0}},
        // Truncating division, the sign kept.
        {"truncated", true, {3, 3}, {-5, 7, 2, 2}, {0, 0, 10, -10}, true, {-5, 7, 6, -6}},
    };
    for (const auto &c : cases)
    {
        int32_t place[4] = {0, 0, 0, 0};
        EXPECT_EQ(c.moved, KGLDirectShowMediaPlayer::PlaceVideoWindow(c.view, c.reads, c.display, c.shown, place))
            << c.name;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(c.place[i], place[i]) << c.name << " " << i;
    }
}

TEST_F(DirectShowMediaPlayerTest, CallsThatTouchWindowsRunOnTheViewWindowsThread)
{
    const std::wstring avi = RawAvi();
    ASSERT_FALSE(avi.empty());
    DisplayWindow window;
    ASSERT_NE(nullptr, window.Handle());
    RecordingVideoWindow *pFake = new RecordingVideoWindow();

    // Open with and without a view window: the same results, the first on
    // the caller's thread, the second on the window's.
    const std::wstring missing = avi + L".missing";
    for (const std::wstring *pPath : {&avi, &missing})
    {
        TestPlayer alone;
        const int result = dshow_test::OneGraphAtATime([&] { return alone.Open(pPath->c_str(), 0, nullptr); });
        EXPECT_EQ(::GetCurrentThreadId(), alone.m_nOpenThread.load());
        TestPlayer viewed;
        EXPECT_EQ(0, viewed.SetVideoView(&window, 10, 20, 320, 240, 0, 0));
        EXPECT_EQ(result, dshow_test::OneGraphAtATime([&] { return viewed.Open(pPath->c_str(), 0, nullptr); }));
        EXPECT_EQ(window.ThreadId(), viewed.m_nOpenThread.load());
        EXPECT_EQ(pPath == &avi ? 0 : 1, result);
    }

    TestPlayer player;
    player.UseFake(pFake);
    ASSERT_EQ(0, dshow_test::OneGraphAtATime([&] { return player.Open(avi.c_str(), 0, nullptr); }));
    ASSERT_EQ(pFake, player.VideoWindow());
    int32_t w = 0, h = 0;
    EXPECT_EQ(0, player.GetVideoSize(&w, &h));
    EXPECT_EQ(avi_fixture::kWidth, w);
    EXPECT_EQ(avi_fixture::kHeight, h);
    // The file's streams through the AVI reader; a clone opens the same
    // path and shares the lock.
    EXPECT_NE(nullptr, player.GetAudioInputStream());
    EXPECT_NE(nullptr, player.GetVideoInputStream());
    KSystem::KSharableMutex lock;
    player.SetMutex(&lock);
    KGLAudioPlayerInterface *pClone = player.ClonePlayer();
    KGLDirectShowMediaPlayer *pMovieClone = KSystem::TypedCast<KGLDirectShowMediaPlayer>(pClone);
    ASSERT_NE(nullptr, pMovieClone);
    EXPECT_EQ(avi, std::wstring(pMovieClone->GetPath().GetBuffer(), pMovieClone->GetPath().GetLength()));
    EXPECT_EQ(0, pMovieClone->GetVideoSize(&w, &h));
    delete pClone;
    player.SetMutex(nullptr);

    // The caller holds the engine-wide mutex twice; the layout on the UI
    // thread takes it all the same.
    pFake->m_bTakeGlobalMutex = true;
    ASSERT_EQ(0, KSystem::LockGlobalMutex(-1));
    ASSERT_EQ(0, KSystem::LockGlobalMutex(-1));
    EXPECT_EQ(0, player.SetVideoView(&window, 10, 20, 320, 240, 0, 0));
    EXPECT_EQ(2, KSystem::GetGlobalMutexLockCount());
    KSystem::UnlockGlobalMutex();
    KSystem::UnlockGlobalMutex();
    EXPECT_EQ(0, pFake->m_nGlobalLock.load());
    pFake->m_bTakeGlobalMutex = false;

    const auto calls = pFake->Calls();
    ASSERT_FALSE(calls.empty());
    for (const auto &call : calls)
        EXPECT_EQ(window.ThreadId(), call.thread) << call.name;
    ASSERT_EQ(1u, pFake->Named("put_Owner").size());
    EXPECT_EQ(static_cast<long>(reinterpret_cast<LONG_PTR>(window.Handle())), pFake->Named("put_Owner")[0].a);
    EXPECT_EQ(long(WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN), pFake->Named("put_WindowStyle")[0].a);
    const auto placed = pFake->Named("SetWindowPosition");
    ASSERT_EQ(1u, placed.size());
    EXPECT_EQ(90, placed[0].a);
    EXPECT_EQ(20, placed[0].b);
    EXPECT_EQ(240, placed[0].c);
    EXPECT_EQ(180, placed[0].d);
    EXPECT_EQ(OATRUE, pFake->Named("put_Visible").back().a);
    EXPECT_EQ(long(SW_SHOW), pFake->Named("put_WindowState").back().a);

    // DrawVideo places the window over its rectangle instead of painting.
    pFake->Clear();
    window.Set(KGLSize(640, 480), KGLImageRect(0, 0, 640, 480));
    EXPECT_EQ(0, player.DrawVideo(nullptr, 5, 6, 70, 80, 0, 0));
    ASSERT_EQ(1u, pFake->Named("SetWindowPosition").size());
    EXPECT_EQ(5, pFake->Named("SetWindowPosition")[0].a);
    EXPECT_EQ(80, pFake->Named("SetWindowPosition")[0].d);

    // A display of 0 width: the window is shown but not moved.
    pFake->Clear();
    window.Set(KGLSize(0, 480), KGLImageRect(80, 0, 480, 360));
    EXPECT_EQ(0, player.SetVideoView(&window, 10, 20, 320, 240, 0, 0));
    EXPECT_TRUE(pFake->Named("SetWindowPosition").empty());
    EXPECT_EQ(OATRUE, pFake->Named("put_Visible").back().a);
    window.Set(KGLSize(640, 480), KGLImageRect(80, 0, 480, 360));

    // A window that refuses procedures.
    window.Refuse(true);
    EXPECT_EQ(1, player.SetVideoView(&window, 10, 20, 320, 240, 0, 0));
    EXPECT_EQ(1, player.Play(0));
    EXPECT_EQ(1, dshow_test::OneGraphAtATime([&] { return player.Open(avi.c_str(), 0, nullptr); }));
    window.Refuse(false);

    // No view: the video is hidden, and DrawVideo has nowhere to go.
    ASSERT_EQ(0, dshow_test::OneGraphAtATime([&] { return player.Open(avi.c_str(), 0, nullptr); }));
    pFake->Clear();
    EXPECT_EQ(0, player.SetVideoView(nullptr, 0, 0, 0, 0, 0, 0));
    ASSERT_EQ(1u, pFake->Named("put_Visible").size());
    EXPECT_EQ(OAFALSE, pFake->Named("put_Visible")[0].a);
    EXPECT_EQ(1, player.DrawVideo(nullptr, 0, 0, 10, 10, 0, 0));
    EXPECT_EQ(nullptr, player.GetViewWindow());
    player.Close();
    pFake->Release();
    ::DeleteFileW(avi.c_str());
}

TEST_F(DirectShowMediaPlayerTest, TheListenerHearsOfPlaybackAndOfEveryEnd)
{
    const std::wstring avi = RawAvi();
    ASSERT_FALSE(avi.empty());
    DisplayWindow window;
    RecordingVideoWindow *pFake = new RecordingVideoWindow();
    Listener listener;
    {
        TestPlayer player;
        player.UseFake(pFake);
        player.SetFrameNotification(&listener);
        ASSERT_EQ(0, player.SetVideoView(&window, 0, 0, 160, 120, 0, 0));
        ASSERT_EQ(0, dshow_test::OneGraphAtATime([&] { return player.Open(avi.c_str(), 0, nullptr); }));
        ASSERT_EQ(0, player.Play(0));
        EXPECT_EQ(window.ThreadId(), player.m_nPlayThread.load());
        ASSERT_TRUE(WaitUntil([&] { return listener.m_nFinished.load() >= 1; }, 60000));
        EXPECT_GT(listener.m_nFrames.load(), 1);
        // The listener may hear of the end before the playing state falls.
        EXPECT_TRUE(WaitUntil([&] { return !player.IsPlaying(); }, 60000));
        ::Sleep(200);
        EXPECT_EQ(1, listener.m_nFinished.load());
        player.SetFrameNotification(nullptr);
    }

    // Looping, with the graph's control and events in the test's hands
    // (the system's graph does not play on after a seek from its event
    // thread here): one end per completion, and frames meanwhile.
    Listener looping;
    {
        TestPlayer player;
        player.UseFake(pFake);
        player.SetFrameNotification(&looping);
        ASSERT_EQ(0, player.SetVideoView(&window, 0, 0, 160, 120, 0, 0));
        ASSERT_EQ(0, dshow_test::OneGraphAtATime([&] { return player.Open(avi.c_str(), 0, nullptr); }));
        player.m_bFakeControl = true;
        ASSERT_EQ(0, player.SetLoop(true, -1, -1));
        ASSERT_EQ(0, player.Play(0));
        for (int round = 1; round <= 3; ++round)
        {
            player.m_nInjectedEnds = 1;
            ASSERT_TRUE(WaitUntil([&] { return looping.m_nFinished.load() >= round; }, 60000)) << round;
            ::Sleep(100);
            EXPECT_EQ(round, looping.m_nFinished.load());
            EXPECT_EQ(round + 1, player.m_nRuns.load());
        }
        EXPECT_TRUE(player.IsPlaying());
        const int nFrames = looping.m_nFrames.load();
        EXPECT_TRUE(WaitUntil([&] { return looping.m_nFrames.load() > nFrames + 1; }, 60000));
        // The event thread lays the window out again about once a second.
        const size_t nPlaced = pFake->Named("SetWindowPosition").size();
        EXPECT_TRUE(WaitUntil([&] { return pFake->Named("SetWindowPosition").size() > nPlaced; }, 60000));
        EXPECT_EQ(window.ThreadId(), pFake->Named("SetWindowPosition").back().thread);
        EXPECT_EQ(0, player.Stop());
        EXPECT_FALSE(player.IsPlaying());
        player.SetFrameNotification(nullptr);
    }
    pFake->Release();
    ::DeleteFileW(avi.c_str());
}

namespace {

// The threads of this process.
uint32_t CountProcessThreads()
{
    HANDLE hSnapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (hSnapshot == INVALID_HANDLE_VALUE)
        return 0;
    uint32_t nThreads = 0;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL bMore = ::Thread32First(hSnapshot, &entry); bMore; bMore = ::Thread32Next(hSnapshot, &entry))
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId())
            ++nThreads;
    ::CloseHandle(hSnapshot);
    return nThreads;
}

// The private memory committed in this process's address space, in bytes
// (the platform's own libraries included).
uint64_t CommittedBytes()
{
    uint64_t nBytes = 0;
    MEMORY_BASIC_INFORMATION info;
    for (uintptr_t p = 0x10000;
         p < 0x7FFF0000u && ::VirtualQuery(reinterpret_cast<void *>(p), &info, sizeof info) == sizeof info;
         p = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize)
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE)
            nBytes += info.RegionSize;
    return nBytes;
}

std::wstring ShortWave()
{
    Bytes bytes;
    auto word = [&](uint32_t value, int n) {
        for (int i = 0; i < n; ++i)
            bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    auto text = [&](const char *psz) { bytes.insert(bytes.end(), psz, psz + 4); };
    const uint32_t nFrames = 4410;
    text("RIFF");
    word(36 + nFrames * 2, 4);
    text("WAVE");
    text("fmt ");
    word(16, 4);
    word(1, 2);
    word(1, 2);
    word(22050, 4);
    word(44100, 4);
    word(2, 2);
    word(16, 2);
    text("data");
    word(nFrames * 2, 4);
    for (uint32_t i = 0; i < nFrames; ++i)
        word((i / 20) % 2 != 0 ? 2000u : 0xF830u, 2);
    return WriteTemp(L"dshow_media_player_short.wav", bytes);
}

// A player whose graph the test can hold on to across Close.
class GraphHoldingPlayer : public KGLDirectShowMediaPlayer
{
public:
    IGraphBuilder *Graph() const { return m_pGraphBuilder; }
};

} // namespace

// Twenty graphs played to their end one after another in one process: the
// graph's last reference goes with Close, and a sound graph leaves no
// thread or memory behind.  A movie graph of this platform leaves what the
// platform itself keeps per graph that ran, and no more: one thread of its
// AVI splitter (as with the engine's own renderer in the render player),
// one of its default video renderer, and about 15 MiB.
TEST_F(DirectShowMediaPlayerTest, GraphsPlayedOneAfterAnotherLeaveNoThreadsOrMemory)
{
    // Forty graphs built and played to their end: half a minute alone,
    // minutes on a loaded machine.
    nolvix_test::ExtendCaseBound(900);
    struct Row
    {
        const char *what;
        std::wstring path;
        uint32_t nThreadsPerGraph;
        uint64_t nBytesPerGraph;
    };
    const Row rows[] = {{"sound", ShortWave(), 0, 0}, {"movie", RawAvi(), 2, 20u << 20}};
    const uint32_t kRounds = 20, kWarmUp = 4;
    for (const Row &row : rows)
    {
        SCOPED_TRACE(row.what);
        ASSERT_FALSE(row.path.empty());
        uint32_t nThreadsAfterWarmUp = 0;
        uint64_t nBytesAfterWarmUp = 0;
        for (uint32_t round = 1; round <= kRounds; ++round)
        {
            SCOPED_TRACE(round);
            GraphHoldingPlayer player;
            ASSERT_EQ(0, dshow_test::OneGraphAtATime([&] { return player.Open(row.path.c_str(), 0, nullptr); }));
            ASSERT_EQ(0, player.Play(0));
            EXPECT_TRUE(WaitUntil([&] { return !player.IsPlaying(); }, 60000));
            IGraphBuilder *pGraph = player.Graph();
            ASSERT_NE(nullptr, pGraph);
            pGraph->AddRef();
            EXPECT_EQ(0, player.Close());
            EXPECT_EQ(0u, pGraph->Release()) << "the graph outlives Close";
            if (round == kWarmUp)
            {
                nThreadsAfterWarmUp = CountProcessThreads();
                nBytesAfterWarmUp = CommittedBytes();
            }
        }
        // A little slack for threads and memory the platform lets go late.
        const uint32_t nGraphs = kRounds - kWarmUp;
        const uint32_t nThreadLimit = nThreadsAfterWarmUp + nGraphs * row.nThreadsPerGraph + 2;
        EXPECT_TRUE(WaitUntil([&] { return CountProcessThreads() <= nThreadLimit; }, 60000))
            << CountProcessThreads() << " threads after " << kRounds << " graphs, " << nThreadsAfterWarmUp << " after "
            << kWarmUp;
        const uint64_t nBytes = CommittedBytes();
        EXPECT_LE(nBytes, nBytesAfterWarmUp + nGraphs * row.nBytesPerGraph + (4u << 20))
            << nBytes << " bytes committed after " << kRounds << " graphs, " << nBytesAfterWarmUp << " after "
            << kWarmUp;
        ::DeleteFileW(row.path.c_str());
    }
}

TEST_F(DirectShowMediaPlayerTest, TheSystemRendererPlacesItsWindowOverTheView)
{
    const std::wstring avi = RawAvi();
    ASSERT_FALSE(avi.empty());
    DisplayWindow window;
    ASSERT_NE(nullptr, window.Handle());
    ::ShowWindow(window.Handle(), SW_SHOWNA);
    Listener listener;
    TestPlayer player;
    player.SetFrameNotification(&listener);
    ASSERT_EQ(0, player.SetVideoView(&window, 10, 20, 320, 240, 0, 0));
    ASSERT_EQ(0, dshow_test::OneGraphAtATime([&] { return player.Open(avi.c_str(), 0, nullptr); }));
    ASSERT_NE(nullptr, player.VideoWindow());
    ASSERT_EQ(0, player.Play(0));
    ASSERT_TRUE(WaitUntil([&] { return listener.m_nFinished.load() >= 1; }, 60000));

    // The renderer's window is now a visible child of the view window, at the
    // placed rectangle of its client area.
    HWND child = ::GetWindow(window.Handle(), GW_CHILD);
    ASSERT_NE(nullptr, child);
    EXPECT_TRUE(::IsWindowVisible(child));
    RECT rect;
    ASSERT_TRUE(::GetWindowRect(child, &rect));
    POINT corner = {rect.left, rect.top};
    ::ScreenToClient(window.Handle(), &corner);
    EXPECT_EQ(90, corner.x);
    EXPECT_EQ(20, corner.y);
    EXPECT_EQ(240, rect.right - rect.left);
    EXPECT_EQ(180, rect.bottom - rect.top);
    player.SetFrameNotification(nullptr);
    player.Close();
    ::DeleteFileW(avi.c_str());
}

TEST_F(DirectShowMediaPlayerTest, ClosingOnTheUIThreadEndsTheEventThreadsWaitForIt)
{
    const std::wstring avi = RawAvi();
    ASSERT_FALSE(avi.empty());
    DisplayWindow window;
    RecordingVideoWindow *pFake = new RecordingVideoWindow();
    TestPlayer player;
    player.UseFake(pFake);
    ASSERT_EQ(0, player.SetVideoView(&window, 0, 0, 160, 120, 0, 0));
    ASSERT_EQ(0, dshow_test::OneGraphAtATime([&] { return player.Open(avi.c_str(), 0, nullptr); }));
    player.m_bFakeControl = true;
    ASSERT_EQ(0, player.Play(0));
    const size_t nPlaced = pFake->Named("SetWindowPosition").size();

    // The UI thread is busy while the event thread asks it for the
    // layout, then closes the player there: the event thread gives up its
    // wait, and the layout it posted runs nothing.
    struct Closing
    {
        TestPlayer *pPlayer;
        std::atomic<bool> bClosed{false};
    } closing{&player};
    KSystem::KProcedureCaller procedure(
        [](void *pArgument) {
            Closing *p = static_cast<Closing *>(pArgument);
            ::Sleep(1600);
            p->pPlayer->Close();
            p->bClosed = true;
        },
        &closing);
    ASSERT_EQ(0, window.PostUIThread(&procedure));
    EXPECT_TRUE(WaitUntil([&] { return closing.bClosed.load(); }, 15000));
    ::Sleep(100);
    EXPECT_EQ(nPlaced, pFake->Named("SetWindowPosition").size());
    pFake->Release();
    ::DeleteFileW(avi.c_str());
}
