// Capture of a test window into an AVI file: a fake window sprite,
// installed through the capture's hook, paints its frame number as blocks
// and starts a ramp through the installed device-player factory; the file
// is read back by the engine's AVI reader.
#include "win32/kovaraglx/extra/kglx_windows_avi_capture.h"

#include "base/nsl_win32.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/media/kgl_sound_mixer.h"
#include "common/kovaragl/media/kgl_sound_player.h"
#include "tests/support/kovaragl/avi_test_support.h"
#include "win32/kovaragl/kgl_avi_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// One second of this mono 16-bit format is 8000 samples or 16000 bytes.
const KGLSoundFormat kFormat = {KGLSoundFormat::formatPCM, 8000, 1, 16};
// Eight blocks give eight bits, so frame numbers 0 to 255 can be told apart.
const int kColumns = 4, kRows = 2;

LRESULT CALLBACK CaptureTestProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_PAINT)
    {
        // The empty BeginPaint and EndPaint pair validates the window. Without it Windows would
        // keep sending WM_PAINT.
        PAINTSTRUCT ps;
        ::BeginPaint(hwnd, &ps);
        ::EndPaint(hwnd, &ps);
        return 0;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// The window part: its repaint draws the number as kColumns x kRows blocks,
// white for a set bit.
class NumberWindow : public KGLAbstractWindow
{
public:
    NumberWindow(int width, int height) : m_width(width), m_height(height)
    {
        // The class is registered once per process and shared by later windows, as a second
        // registration of the same name would fail.
        static ATOM atom = 0;
        if (atom == 0)
        {
            WNDCLASSW wc = {};
            wc.lpfnWndProc = CaptureTestProc;
            wc.hInstance = ::GetModuleHandleW(nullptr);
            wc.lpszClassName = L"NolvixAVICaptureTest";
            atom = ::RegisterClassW(&wc);
        }
        // A popup without a border has a client area of exactly width by height, so the block
        // positions match the captured pixels.
        m_hwnd = ::CreateWindowExW(0, L"NolvixAVICaptureTest", L"avi capture", WS_POPUP | WS_VISIBLE, 40, 40, width,
                                   height, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    }
    ~NumberWindow() override { ::DestroyWindow(m_hwnd); }

    void Paint(uint32_t number)
    {
        HDC hdc = ::GetDC(m_hwnd);
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kColumns; ++c)
            {
                // Multiplying before dividing makes neighbouring cells share an edge and the last
                // one reach the border. At width 641 the edges are 0, 160, 320, 480 and 641.
                RECT cell = {c * m_width / kColumns, r * m_height / kRows, (c + 1) * m_width / kColumns,
                             (r + 1) * m_height / kRows};
                const bool set = (number >> (r * kColumns + c)) & 1;
                ::FillRect(hdc, &cell, static_cast<HBRUSH>(::GetStockObject(set ? WHITE_BRUSH : BLACK_BRUSH)));
            }
        ::ReleaseDC(m_hwnd, hdc);
    }

    int UpdateWindow(UpdateParameter *) override
    {
        Paint(number.load());
        return 0;
    }
    int CaptureMouse() override { return 0; }
    int ReleaseMouse() override { return 0; }
    K3DRenderContextInterface *GetRenderContext(int) override { return nullptr; }
    void ReleaseRenderContext(K3DRenderContextInterface *) override {}
    K3DRenderDevice *GetRenderDevice() override { return nullptr; }
    HWND__ *GetWindowHandle() override { return m_hwnd; }

    // Atomic because the frame update stores it and a repaint loads it, possibly on different
    // threads.
    std::atomic<uint32_t> number{0};

private:
    int m_width, m_height;
    HWND m_hwnd;
};

class TestCapture : public KGLWindowsAVICapture
{
public:
    // Only raises the flag and does not wait, so it can be called from inside a frame update that
    // the capture itself is running.
    void RequestStop() { __atomic_store_n(&m_flagStopRequest, 1, __ATOMIC_RELEASE); }
};

// The sprite tree: frame n shows the number n; the first frame starts the
// ramp, and the capture is asked to stop after stopAfter frames.
struct FakeSprite
{
    FakeSprite(int width, int height) : window(width, height) {}
    // The sprite pointer is a disguised FakeSprite and no real sprite lies behind it. It may be
    // used only through the hook functions, which turn it back with Of.
    KGLWindowSprite *AsSprite() { return reinterpret_cast<KGLWindowSprite *>(this); }
    static FakeSprite *Of(KGLWindowSprite *p) { return reinterpret_cast<FakeSprite *>(p); }

    NumberWindow window;
    TestCapture *capture = nullptr;
    // 0 means never, because updates are counted from 1.
    int stopAfter = 0;
    std::atomic<int> updates{0};
    std::vector<int16_t> ramp;
    // Held here so that the player outlives the update call that starts it.
    std::unique_ptr<KGLSoundPlayer> sound;
};

void UpdateFrame(KGLWindowSprite *p, uint32_t)
{
    FakeSprite *s = FakeSprite::Of(p);
    const int n = ++s->updates;
    // The count is one ahead of the number shown: update 1 paints 0 and update 10 paints 9,
    // matching the frame indexes in the file.
    s->window.number = static_cast<uint32_t>(n - 1);
    if (n == 1 && !s->ramp.empty())
    {
        // The player is opened during a frame update, while the capture's device-player factory is
        // installed, so its sound goes to the mixer line and into the file.
        s->sound = std::make_unique<KGLSoundPlayer>();
        s->sound->Open(kFormat);
        // The size is in bytes, two for each 16-bit sample.
        s->sound->WriteStatic(s->ramp.data(), static_cast<uint32_t>(s->ramp.size() * 2));
        s->sound->Play(0);
    }
    if (n == s->stopAfter && s->capture != nullptr)
        s->capture->RequestStop();
}

void EnableFrameTimer(KGLWindowSprite *, bool) {}

KGLAbstractWindow *GetWindowPart(KGLWindowSprite *p)
{
    return &FakeSprite::Of(p)->window;
}

const KGLWindowSpriteCaptureHook kHook = {UpdateFrame, EnableFrameTimer, GetWindowPart};

// Probes the installed factory by opening a throwaway player and looking at its device player's
// type. The tests expect true only while a capture is running.
bool OpensOnMixerLine()
{
    KGLSoundPlayer player;
    player.Open(kFormat);
    return KSystem::TypedCast<KGLSoundMixerLinePlayer>(player.GetDevicePlayer()) != nullptr;
}

// The number shown in a frame of packed 24-bit lines, read at the block
// centres.
int64_t ReadNumber(const avi_test::Bytes &frame, int width, int height)
{
    // A frame too short to hold the picture gives -1, which matches no frame number.
    if (frame.size() < size_t(width) * height * 3)
        return -1;
    int64_t n = 0;
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kColumns; ++c)
        {
            // Sampling at the centres keeps clear of the block edges. For a 64 by 32 frame, x is
            // 8, 24, 40 or 56 and y is 8 or 24.
            const int x = (2 * c + 1) * width / (2 * kColumns), y = (2 * r + 1) * height / (2 * kRows);
            const uint8_t *p = &frame[(size_t(y) * width + x) * 3];
            if ((p[0] + p[1] + p[2]) / 3 > 128)
                n |= int64_t(1) << (r * kColumns + c);
        }
    return n;
}

class AVICapture : public testing::Test
{
protected:
    void SetUp() override
    {
        // The previous hook is kept so that TearDown can put it back.
        m_pPrevious = SetWindowSpriteCaptureHook(&kHook);
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        // The process ID keeps test runs at the same time from writing to one file.
        m_path = std::wstring(temp) + L"nolvix_avi_capture_" + std::to_wstring(::GetCurrentProcessId()) + L".avi";
    }
    void TearDown() override
    {
        SetWindowSpriteCaptureHook(m_pPrevious);
        ::DeleteFileW(m_path.c_str());
    }

    bool WaitForUpdates(FakeSprite &sprite, int count)
    {
        // Gives up after 6000 sleeps of 10 ms, about a minute, so a stuck capture fails the test
        // instead of hanging it.
        for (int i = 0; i < 6000 && sprite.updates.load() < count; ++i)
            ::Sleep(10);
        return sprite.updates.load() >= count;
    }

    const KGLWindowSpriteCaptureHook *m_pPrevious = nullptr;
    std::wstring m_path;
};

} // namespace

TEST_F(AVICapture, OneSecondAtTenFramesHoldsTenFramesAndOneSecondOfSound)
{
    const int width = 64, height = 32;
    FakeSprite sprite(width, height);
    // The ramp runs from -30000 to 29997, inside the 16-bit range, and lasts 2.5 seconds, longer
    // than the capture. Its steady step of 3 makes lost or shifted samples visible.
    for (int i = 0; i < 20000; ++i)
        sprite.ramp.push_back(static_cast<int16_t>(i * 3 - 30000));
    TestCapture capture;
    sprite.capture = &capture;
    sprite.stopAfter = 10;
    EXPECT_FALSE(OpensOnMixerLine());
    ASSERT_EQ(0, capture.Open(sprite.AsSprite(), m_path.c_str(), false, KGLSyncWindowCapture::captureFreeRunning, 10,
                              kFormat));
    EXPECT_TRUE(capture.IsRunning());
    EXPECT_TRUE(OpensOnMixerLine());
    // An update is counted before its frame reaches the file, so the loop below also waits for the
    // writer's own count.
    ASSERT_TRUE(WaitForUpdates(sprite, 10));
    // The capture thread ends by itself after the tenth frame.
    for (int i = 0; i < 6000 && capture.GetWriter().GetFramesWritten() < 10; ++i)
        ::Sleep(10);
    EXPECT_EQ(0, capture.Close());
    EXPECT_FALSE(capture.IsRunning());
    EXPECT_FALSE(OpensOnMixerLine());
    EXPECT_FALSE(capture.GetWriter().IsOpen());
    sprite.sound.reset();

    const KGLImageInfo &info = capture.GetFrameInfo();
    EXPECT_EQ(width, info.width);
    EXPECT_EQ(height, info.height);
    EXPECT_EQ(24u, info.depth);
    EXPECT_EQ(width * 3, info.pitchLine);

    KGLWindowsAVIReader reader;
    ASSERT_EQ(0, reader.Open(m_path.c_str()));
    EXPECT_EQ(10u, reader.GetVideoLength());
    const std::vector<avi_test::Bytes> frames = avi_test::ReadFrames(reader);
    ASSERT_EQ(10u, frames.size());
    for (int f = 0; f < 10; ++f)
        EXPECT_EQ(f, ReadNumber(frames[f], width, height)) << "frame " << f;
    const std::vector<int16_t> sound = avi_test::ReadSound(reader);
    ASSERT_EQ(8000u, sound.size());
    // Ten frames at 10 per second span 8000 samples. They must equal the ramp from its first
    // sample, because the sound starts in the first frame's update.
    EXPECT_TRUE(std::equal(sound.begin(), sound.end(), sprite.ramp.begin()));
}

TEST_F(AVICapture, OpenOnARunningCaptureLeavesItRunning)
{
    FakeSprite sprite(32, 16);
    TestCapture capture;
    // With stopAfter left at 0, this capture runs until Close.
    sprite.capture = &capture;
    ASSERT_EQ(0, capture.Open(sprite.AsSprite(), m_path.c_str(), false, KGLSyncWindowCapture::captureFreeRunning, 25,
                              kFormat));
    ASSERT_TRUE(WaitForUpdates(sprite, 2));
    // The second Open names the same file and must be refused before it touches the writer or the
    // running thread.
    EXPECT_EQ(1, capture.Open(sprite.AsSprite(), m_path.c_str(), false, 0, 10, kFormat));
    EXPECT_TRUE(capture.IsRunning());
    EXPECT_TRUE(capture.GetWriter().IsOpen());
    const int seen = sprite.updates.load();
    ASSERT_TRUE(WaitForUpdates(sprite, seen + 2)) << "the running capture goes on";
    EXPECT_EQ(0, capture.Close());
    EXPECT_FALSE(OpensOnMixerLine());
    KGLWindowsAVIReader reader;
    ASSERT_EQ(0, reader.Open(m_path.c_str()));
    // Frames whose updates were already counted must be in the file once Close returns.
    EXPECT_GE(reader.GetVideoLength(), uint64_t(seen + 2));
}

// The capture thread writes into the writer the capture holds: a capture
// destroyed while it runs stops first and leaves a finished file.
TEST_F(AVICapture, DestroyingARunningCaptureStopsItFirst)
{
    // Declared outside the inner scope because the capture thread uses the sprite until the
    // capture's destructor has stopped it.
    FakeSprite sprite(32, 16);
    {
        TestCapture capture;
        ASSERT_EQ(0, capture.Open(sprite.AsSprite(), m_path.c_str(), false, KGLSyncWindowCapture::captureFreeRunning,
                                  20, kFormat));
        ASSERT_TRUE(WaitForUpdates(sprite, 3));
    }
    EXPECT_FALSE(OpensOnMixerLine());
    // The count is taken after the destructor and compared again 50 ms later, one frame period at
    // 20 per second, to show that no thread is still updating.
    const int updates = sprite.updates.load();
    ::Sleep(50);
    EXPECT_EQ(updates, sprite.updates.load());
    KGLWindowsAVIReader reader;
    ASSERT_EQ(0, reader.Open(m_path.c_str()));
    EXPECT_GE(reader.GetVideoLength(), 3u);
}

TEST_F(AVICapture, OddWidthsGetPaddedDibLines)
{
    // A line of 641 pixels takes 1923 bytes, which is not a multiple of four. The DIB line is
    // padded to 1924, while the capture's own frame info keeps the packed 1923.
    FakeSprite sprite(641, 20);
    TestCapture capture;
    sprite.capture = &capture;
    sprite.stopAfter = 2;
    ASSERT_EQ(0, capture.Open(sprite.AsSprite(), m_path.c_str(), false, KGLSyncWindowCapture::captureFreeRunning, 30,
                              kFormat));
    ASSERT_TRUE(WaitForUpdates(sprite, 2));
    capture.Close();
    EXPECT_EQ(1923, capture.GetFrameInfo().pitchLine);
    KGLWindowsAVIReader reader;
    ASSERT_EQ(0, reader.Open(m_path.c_str()));
    KGLAVIBitmapHeader header;
    ASSERT_TRUE(reader.GetVideoSourceFormat(header));
    EXPECT_EQ(641, header.width);
    EXPECT_EQ(1924u * 20, header.sizeImage);
    EXPECT_EQ(2u, reader.GetVideoLength());
}

TEST_F(AVICapture, RefusesRatesOutsideOneToAThousandAndMissingWindows)
{
    FakeSprite sprite(32, 16);
    TestCapture capture;
    // The nearest values on either side of the accepted range of 1 to 1000.
    for (uint32_t fps : {0u, 1001u})
    {
        EXPECT_EQ(1, capture.Open(sprite.AsSprite(), m_path.c_str(), false, 0, fps, kFormat)) << fps;
        EXPECT_FALSE(capture.IsRunning());
        EXPECT_FALSE(capture.GetWriter().IsOpen());
    }
    EXPECT_EQ(1, capture.Open(nullptr, m_path.c_str(), false, 0, 10, kFormat));
    // A file that cannot be made leaves nothing open.
    EXPECT_EQ(1, capture.Open(sprite.AsSprite(), L"Z:\\no such folder\\x\\y.avi", false, 0, 10, kFormat));
    // A failed Open must leave neither an open writer nor the sound factory behind.
    EXPECT_FALSE(capture.GetWriter().IsOpen());
    EXPECT_FALSE(OpensOnMixerLine());
    // Close also succeeds on a capture that never started.
    EXPECT_EQ(0, capture.Close());
}
