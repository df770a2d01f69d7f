// The synchronous window capture over a test window: a fake window sprite
// installed through the capture's hook paints its time as a colour, so each
// recorded frame shows how far the tree was advanced; a sound played
// through the installed factory lands sample-exact in the recording.
#include "common/kovaraglx/extra/kglx_sync_window_capture.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_performance_timer.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/media/kgl_media_stream.h"
#include "common/kovaragl/media/kgl_sound_player.h"
#include "win32/kovara/ksys_synchronism.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace KovaraGL;

namespace {

// Runs the synchronous window capture against a fake sprite and compares what it records with
// values worked out beforehand. The capture reaches the sprite through the three functions of
// kHook: one advances its time, one notes the timer calls and one hands out the window, whose
// repaint turns the time into a colour. The recording streams keep the frames and samples, and the
// video one requests the stop from inside a frame. State is shared between the test's thread and
// the capture thread, so the counters polled during a run are atomic, while plain vectors are read
// after End.
const int kWidth = 48, kHeight = 24;
const uint32_t kInterval = 40;
const KGLSoundFormat kFormat = {KGLSoundFormat::formatPCM, 8000, 1, 16};
// 8000 samples a second times 0.040 s gives 320, so this must change together with kInterval and
// kFormat.
const uint32_t kSamplesPerFrame = 320; // 40 ms at 8 kHz

// The colour that shows the time t.
COLORREF ColourOf(uint32_t t)
{
    // Both low bytes of the time are used, so colours repeat only after 65536 ms. For t = 520
    // (0x208) red is 0x08 and green 0x02.
    return RGB(t & 0xFF, (t >> 8) & 0xFF, 0x5A);
}
// The same colour as ColourOf, but in the byte order of a 32-bit frame pixel, with red in the high
// byte where a COLORREF has it in the low one. For t = 520 this gives 0x08025A, where the COLORREF
// is 0x5A0208.
uint32_t PixelOf(uint32_t t)
{
    return ((t & 0xFF) << 16) | (((t >> 8) & 0xFF) << 8) | 0x5A;
}

// The time last drawn by UpdateWindow. WM_PAINT draws from it, so a window repainted by the system
// keeps the colour of its last frame.
std::atomic<uint32_t> g_paintedTime{0};

void Paint(HWND hwnd, uint32_t t)
{
    HDC hdc = ::GetDC(hwnd);
    RECT r = {0, 0, kWidth, kHeight};
    HBRUSH brush = ::CreateSolidBrush(ColourOf(t));
    ::FillRect(hdc, &r, brush);
    ::DeleteObject(brush);
    ::ReleaseDC(hwnd, hdc);
}

LRESULT CALLBACK TestProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    // BeginPaint and EndPaint validate the update region; without them Windows would keep sending
    // WM_PAINT. The drawing then uses its own DC, so it covers the whole client area and not just
    // the invalid part.
    if (msg == WM_PAINT)
    {
        PAINTSTRUCT ps;
        ::BeginPaint(hwnd, &ps);
        ::EndPaint(hwnd, &ps);
        Paint(hwnd, g_paintedTime.load());
        return 0;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
}

struct FakeSprite;

// The window part: its repaint draws the sprite's time.
class TestWindow : public KGLAbstractWindow
{
public:
    explicit TestWindow(FakeSprite *pSprite) : m_pSprite(pSprite)
    {
        static ATOM atom = 0;
        // A class name can be registered only once in a process, and each test creates a new
        // window, so the atom is kept across tests.
        if (atom == 0)
        {
            WNDCLASSW wc = {};
            wc.lpfnWndProc = TestProc;
            wc.hInstance = ::GetModuleHandleW(nullptr);
            wc.lpszClassName = L"NolvixSyncCaptureTest";
            atom = ::RegisterClassW(&wc);
        }
        // A popup without a border has a client area equal to its window size, so the captured
        // area is exactly kWidth by kHeight.
        m_hwnd = ::CreateWindowExW(0, L"NolvixSyncCaptureTest", L"capture", WS_POPUP | WS_VISIBLE, 30, 30, kWidth,
                                   kHeight, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    }
    // DestroyWindow works only on the thread that created the window, so a sprite has to be
    // created and destroyed on the same thread, as the test bodies do.
    ~TestWindow() override { ::DestroyWindow(m_hwnd); }

    int UpdateWindow(UpdateParameter *) override;
    int CaptureMouse() override { return 0; }
    int ReleaseMouse() override { return 0; }
    K3DRenderContextInterface *GetRenderContext(int) override { return nullptr; }
    void ReleaseRenderContext(K3DRenderContextInterface *) override {}
    K3DRenderDevice *GetRenderDevice() override { return nullptr; }
    HWND__ *GetWindowHandle() override { return m_hwnd; }

    std::atomic<int> repaints{0};

private:
    FakeSprite *m_pSprite;
    HWND m_hwnd;
};

// The sprite tree: its time, its frame timer and, when asked, a sound it
// starts in its first frame or an exception it throws in a given one.
struct FakeSprite
{
    FakeSprite() : window(this) {}
    // The result is only a handle: it points to no real KGLWindowSprite, and Of must turn it back
    // before use. Code that took it for a real sprite would read the fake's own fields.
    KGLWindowSprite *AsSprite() { return reinterpret_cast<KGLWindowSprite *>(this); }
    static FakeSprite *Of(KGLWindowSprite *p) { return reinterpret_cast<FakeSprite *>(p); }

    std::atomic<uint32_t> time{0};
    std::atomic<int> updates{0};
    // Not guarded by a lock, so the tests look at it only after End.
    std::vector<bool> timerCalls;
    // Counts from 1, as updates is incremented before the comparison; 0 therefore means that no
    // frame throws.
    int throwAt = 0;
    std::vector<int16_t> ramp;
    // Owned by the sprite and not by the frame handler, so the player lives on after the first
    // frame returns.
    std::unique_ptr<KGLSoundPlayer> sound;
    bool soundOnLine = false;
    TestWindow window;
};

int TestWindow::UpdateWindow(UpdateParameter *)
{
    ++repaints;
    g_paintedTime = m_pSprite->time.load();
    Paint(m_hwnd, g_paintedTime.load());
    return 0;
}

// Time and count are advanced before the throw, so a failing frame is still counted and WaitFor
// can see it. The sound is opened within the first frame, when the capture's sound factory is
// installed, and so starts at the first recorded sample.
void UpdateFrame(KGLWindowSprite *p, uint32_t ms)
{
    FakeSprite *s = FakeSprite::Of(p);
    s->time += ms;
    const int n = ++s->updates;
    if (n == s->throwAt)
        throw std::runtime_error("frame handler failed");
    if (n == 1 && !s->ramp.empty())
    {
        s->sound = std::make_unique<KGLSoundPlayer>();
        s->sound->Open(kFormat);
        s->soundOnLine = KSystem::TypedCast<KGLSoundMixerLinePlayer>(s->sound->GetDevicePlayer()) != nullptr;
        // The length is in bytes, two for each 16-bit mono sample: 20000 samples give 40000.
        s->sound->WriteStatic(s->ramp.data(), static_cast<uint32_t>(s->ramp.size() * 2));
        s->sound->Play(0);
    }
}

void EnableFrameTimer(KGLWindowSprite *p, bool enable)
{
    FakeSprite::Of(p)->timerCalls.push_back(enable);
}

KGLAbstractWindow *GetWindowPart(KGLWindowSprite *p)
{
    return &FakeSprite::Of(p)->window;
}

const KGLWindowSpriteCaptureHook kHook = {UpdateFrame, EnableFrameTimer, GetWindowPart};

class TestCapture : public KGLSyncWindowCapture
{
public:
    // Raises the flag and returns without waiting for the thread, so WriteFrame can call it in the
    // middle of a frame. The tests still call End afterwards.
    void RequestStop() { __atomic_store_n(&m_flagStopRequest, 1, __ATOMIC_RELEASE); }
};

// Keeps each frame's centre pixel; asks the capture to stop after a count.
class RecordingVideo : public KGLVideoOutputStream
{
public:
    RecordingVideo(TestCapture *pCapture, int stopAfter) : m_pCapture(pCapture), m_stopAfter(stopAfter) {}
    int PrepareVideo(const KGLImageInfo *, int64_t, int64_t, const KGLMediaOptionalInfo *) override { return 0; }
    // The window is filled with one colour, so a single pixel stands for the frame. In a 48 by 24
    // frame it is pixel 24 of row 12, 96 bytes into the row. The top byte is masked off because
    // PixelOf leaves it zero.
    int WriteFrame(const KGLImageInfo *pInfo, const void *pPixels) override
    {
        const uint8_t *row =
            static_cast<const uint8_t *>(pPixels) + static_cast<ptrdiff_t>(pInfo->height / 2) * pInfo->pitchLine;
        uint32_t pixel;
        std::memcpy(&pixel, row + (pInfo->width / 2) * 4, 4);
        centres.push_back(pixel & 0xFFFFFF);
        // The pixel is stored before the count rises, so whoever sees the count reach N can rely
        // on N stored pixels. Testing for equality makes the request once.
        if (++frames == m_stopAfter)
            m_pCapture->RequestStop();
        return 0;
    }
    std::vector<uint32_t> centres;
    std::atomic<int> frames{0};

private:
    TestCapture *m_pCapture;
    int m_stopAfter;
};

class RecordingAudio : public KGLAudioOutputStream
{
public:
    int PrepareAudio(const KGLSoundFormat *, int64_t, const KGLMediaOptionalInfo *) override { return 0; }
    // The length counts 16-bit samples and not bytes, and returning it unchanged reports that all
    // were taken.
    uint32_t WriteAudio(const void *p, uint32_t n) override
    {
        const int16_t *s = static_cast<const int16_t *>(p);
        samples.insert(samples.end(), s, s + n);
        writes.push_back(n);
        return n;
    }
    std::vector<int16_t> samples;
    std::vector<uint32_t> writes;
};

KGLImageInfo FrameInfo()
{
    KGLImageInfo info;
    info.format = formatRGB;
    info.depth = 32;
    info.width = kWidth;
    info.height = kHeight;
    return info;
}

// A new sound player's device is a mixer line.
bool OpensOnMixerLine()
{
    KGLSoundPlayer player;
    player.Open(kFormat);
    return KSystem::TypedCast<KGLSoundMixerLinePlayer>(player.GetDevicePlayer()) != nullptr;
}

bool WaitFor(const std::atomic<int> &count, int target)
{
    // Polls for at least 60 seconds (6000 times 10 ms). The count is read once more after the
    // loop, so a target reached during the last sleep still passes.
    for (int i = 0; i < 6000 && count.load() < target; ++i)
        ::Sleep(10);
    return count.load() >= target;
}

class SyncWindowCapture : public testing::Test
{
protected:
    // The previous hook is put back in TearDown, so other tests in the same process don't get the
    // fake functions.
    void SetUp() override { m_pPrevious = SetWindowSpriteCaptureHook(&kHook); }
    void TearDown() override { SetWindowSpriteCaptureHook(m_pPrevious); }

    const KGLWindowSpriteCaptureHook *m_pPrevious = nullptr;
};

} // namespace

TEST_F(SyncWindowCapture, FreeRunningFramesAdvanceByOneIntervalEach)
{
    FakeSprite sprite;
    // Runs from -30000 to 29997, inside the 16-bit range, and no value occurs twice, so a shift by
    // a single sample would show.
    for (int i = 0; i < 20000; ++i)
        sprite.ramp.push_back(static_cast<int16_t>(i * 3 - 30000));
    TestCapture capture;
    RecordingVideo video(&capture, 30);
    RecordingAudio audio;
    capture.SetWindow(sprite.AsSprite());
    capture.SetOutputStreams(&video, &audio);
    EXPECT_FALSE(OpensOnMixerLine());
    // The clock is global and carries on from earlier captures, so only its difference is
    // compared.
    const int32_t clock = KSystem::g_frameStepClock;
    ASSERT_EQ(capture.Begin(KGLSyncWindowCapture::captureFreeRunning, kInterval, FrameInfo(), kFormat), 0);
    // A second Begin during a run is refused with 1 and must leave the running capture alone.
    EXPECT_EQ(capture.Begin(0, kInterval, FrameInfo(), kFormat), 1);
    EXPECT_TRUE(OpensOnMixerLine());
    ASSERT_TRUE(WaitFor(video.frames, 30));
    EXPECT_EQ(capture.End(), 0);
    EXPECT_FALSE(capture.IsRunning());
    EXPECT_FALSE(OpensOnMixerLine());
    EXPECT_FALSE(KSystem::g_frameStepMode);

    ASSERT_EQ(video.centres.size(), 30u);
    // Frame 0 shows 40 and not 0, because the tree is advanced before it is painted. Frame 29
    // shows 1200 (0x4B0), which is pixel 0xB0045A.
    for (uint32_t k = 0; k < 30; ++k)
        EXPECT_EQ(video.centres[k], PixelOf(kInterval * (k + 1))) << "frame " << k;
    EXPECT_EQ(KSystem::g_frameStepClock - clock, 1200);
    EXPECT_EQ(sprite.updates.load(), 30);
    EXPECT_EQ(sprite.window.repaints.load(), 30);
    EXPECT_EQ(sprite.timerCalls, (std::vector<bool>{false, true}));

    // 30 intervals of the ramp, from its first sample, flushed by End in
    // one piece (below 64 KiB).
    EXPECT_TRUE(sprite.soundOnLine);
    // 30 times 320 makes 9600 samples, or 19200 bytes.
    ASSERT_EQ(audio.samples.size(), 30u * kSamplesPerFrame);
    EXPECT_TRUE(std::equal(audio.samples.begin(), audio.samples.end(), sprite.ramp.begin()));
    EXPECT_EQ(audio.writes, (std::vector<uint32_t>{30 * kSamplesPerFrame}));
}

TEST_F(SyncWindowCapture, PassiveCaptureRecordsTheWindowAsItIs)
{
    FakeSprite sprite;
    sprite.time = 520;
    // Paints the window once by hand, which is the single repaint expected below; the passive
    // capture must add none.
    sprite.window.UpdateWindow(nullptr);
    TestCapture capture;
    RecordingVideo video(&capture, 5);
    capture.SetWindow(sprite.AsSprite());
    capture.SetOutputStreams(&video, nullptr);
    const int32_t clock = KSystem::g_frameStepClock;
    ASSERT_EQ(capture.Begin(KGLSyncWindowCapture::captureFreeRunning | KGLSyncWindowCapture::capturePassive, kInterval,
                            FrameInfo(), kFormat),
              0);
    ASSERT_TRUE(WaitFor(video.frames, 5));
    capture.End();
    EXPECT_EQ(video.centres, std::vector<uint32_t>(5, PixelOf(520)));
    EXPECT_EQ(sprite.updates.load(), 0);
    EXPECT_EQ(sprite.window.repaints.load(), 1);
    EXPECT_TRUE(sprite.timerCalls.empty());
    // The frame-step clock moves even though the sprite doesn't: 5 frames of 40 ms.
    EXPECT_EQ(KSystem::g_frameStepClock - clock, 200);
}

// A frame handler that throws ends the capture thread; the engine still
// leaves the frame-step mode, gets its timer and its mutex back.
TEST_F(SyncWindowCapture, ThrowingFrameStillRestoresTheEngine)
{
    FakeSprite sprite;
    sprite.throwAt = 3;
    TestCapture capture;
    capture.SetWindow(sprite.AsSprite());
    ASSERT_EQ(capture.Begin(KGLSyncWindowCapture::captureFreeRunning, kInterval, FrameInfo(), kFormat), 0);
    ASSERT_TRUE(WaitFor(sprite.updates, 3));
    // The third update is counted before its exception is thrown, so the thread may still be
    // unwinding here. Waiting before End lets it leave the frame-step mode by itself.
    for (const ULONGLONG nDeadline = ::GetTickCount64() + 60000;
         KSystem::g_frameStepMode && ::GetTickCount64() < nDeadline;)
        ::Sleep(10);
    capture.End();
    EXPECT_FALSE(KSystem::g_frameStepMode);
    EXPECT_EQ(sprite.updates.load(), 3);
    EXPECT_EQ(sprite.timerCalls, (std::vector<bool>{false, true}));
    // Would time out after 2 seconds if the capture thread had ended with the mutex still locked.
    ASSERT_EQ(KSystem::LockGlobalMutex(2000), 0);
    KSystem::UnlockGlobalMutex();
    EXPECT_FALSE(OpensOnMixerLine());
}

// A script that stops the capture from a sprite handler holds the engine's
// mutex, which the capture thread needs every frame.
TEST_F(SyncWindowCapture, EndReturnsWhileTheCallerHoldsTheGlobalMutex)
{
    FakeSprite sprite;
    TestCapture capture;
    capture.SetWindow(sprite.AsSprite());
    ASSERT_EQ(capture.Begin(KGLSyncWindowCapture::captureFreeRunning, kInterval, FrameInfo(), kFormat), 0);
    ASSERT_TRUE(WaitFor(sprite.updates, 1));
    // The capture thread now waits for the mutex at its next frame.
    ASSERT_EQ(KSystem::LockGlobalMutex(-1), 0);
    const int updates = sprite.updates.load();
    ::Sleep(100);
    EXPECT_EQ(sprite.updates.load(), updates);
    // If End simply waited for the capture thread here, both would block for good, as that thread
    // is waiting for the mutex held by this one.
    EXPECT_EQ(capture.End(), 0);
    // The caller must get its lock back at the same depth, or the unlock below would not balance.
    EXPECT_EQ(KSystem::GetGlobalMutexLockCount(), 1);
    KSystem::UnlockGlobalMutex();
}

TEST_F(SyncWindowCapture, BeginRefusesAnIntervalOfZero)
{
    FakeSprite sprite;
    TestCapture capture;
    capture.SetWindow(sprite.AsSprite());
    EXPECT_EQ(capture.Begin(KGLSyncWindowCapture::captureFreeRunning, 0, FrameInfo(), kFormat), 1);
    EXPECT_FALSE(capture.IsRunning());
    EXPECT_FALSE(OpensOnMixerLine());
    // End on a capture that never started is harmless and returns 0.
    EXPECT_EQ(capture.End(), 0);
}
