// The window sprite interface with synthesised messages: timer ticks, the
// private queue of work for the UI thread (a posted 0x401 with an address
// runs nothing), the pump from a worker that holds the tree lock, the UI
// thread's lock levels, the frame handshake and paint suspension.
#include "base/nsl_win32.h"
#include "legacy/sprite/nwindow_sprite_interface.h"
#include "legacy/sprite/nwindow_sprite_seams.h"

#include "window_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class TickProbe : public NWindowSpriteInterface
{
public:
    uint32_t OnTimer(uint32_t nElapsedMs) override
    {
        m_ticks.push_back(nElapsedMs);
        return NWindowSpriteInterface::OnTimer(nElapsedMs);
    }
    std::vector<uint32_t> m_ticks;
};

struct FakeClock
{
    uint32_t now = 1000;
    static uint32_t Read(void *pContext) { return static_cast<FakeClock *>(pContext)->now; }
};

using windowtest::BoundWindow;

TEST(NWindowSpriteInterface, TimerTicksAreSpacedAndCapped)
{
    FakeClock clock;
    NWindowSpriteSeams::SetClock(&FakeClock::Read, &clock);
    {
        TickProbe iface;
        BoundWindow window(iface);
        ASSERT_NE(window.Handle(), nullptr);
        iface.m_ticks.clear();
        clock.now += 20;
        SendMessageW(window.Handle(), WM_TIMER, 1, 0);
        clock.now += 3; // too soon: no tick
        SendMessageW(window.Handle(), WM_TIMER, 1, 0);
        clock.now += 20000;
        SendMessageW(window.Handle(), WM_TIMER, 1, 0);
        EXPECT_EQ(iface.m_ticks, (std::vector<uint32_t>{20, 10000}));
    }
    NWindowSpriteSeams::SetClock(nullptr, nullptr);
}

std::atomic<int> g_marker{0};

intptr_t WriteMarker(void *pData)
{
    g_marker = static_cast<int>(reinterpret_cast<intptr_t>(pData));
    return 7;
}

// 0x401 names queued work by number only: a message carrying an address
// (as any process on the desktop could post) runs nothing.
TEST(NWindowSpriteInterface, ForeignRunMessagesRunNothing)
{
    NWindowSpriteInterface iface;
    BoundWindow window(iface);
    g_marker = 0;
    EXPECT_EQ(SendMessageW(window.Handle(), 0x401, reinterpret_cast<WPARAM>(&WriteMarker), 42), 0);
    EXPECT_EQ(SendMessageW(window.Handle(), 0x401, reinterpret_cast<WPARAM>(&WriteMarker), 0), 0);
    EXPECT_EQ(SendMessageW(window.Handle(), 0x401, 0, 0), 0);
    EXPECT_EQ(g_marker, 0);

    // Queued work from a worker runs on the UI thread.
    std::atomic<bool> queued{false};
    std::thread worker([&] {
        EXPECT_EQ(iface.RunOnUIThread(&WriteMarker, reinterpret_cast<void *>(5)), 0);
        queued = true;
    });
    worker.join();
    EXPECT_TRUE(BoundWindow::PumpUntil([] { return g_marker == 5; }));
}

// A worker holding the tree lock pumps through the UI thread: its levels
// are given up for the wait, so the window procedure can take the lock.
TEST(NWindowSpriteInterface, PumpFromAWorkerHoldingTheLockReturns)
{
    NWindowSpriteInterface iface;
    BoundWindow window(iface);
    SendMessageW(window.Handle(), WM_NULL, 0, 0); // makes this the UI thread
    std::atomic<bool> done{false};
    std::thread worker([&] {
        EXPECT_EQ(iface.Lock(1000), 0);
        EXPECT_EQ(iface.Lock(1000), 0);
        iface.PumpMessages(8, 300);
        iface.Unlock();
        iface.Unlock();
        done = true;
    });
    bool finished = BoundWindow::PumpUntil([&] { return done.load(); });
    worker.join();
    EXPECT_TRUE(finished);
    // The lock is free again for another thread.
    std::thread other([&] {
        EXPECT_EQ(iface.Lock(4), 0);
        iface.Unlock();
    });
    other.join();
}

TEST(NWindowSpriteInterface, LockFromAnotherThreadTimesOutAndUILevelsSuspend)
{
    NWindowSpriteInterface iface;
    BoundWindow window(iface);
    SendMessageW(window.Handle(), WM_NULL, 0, 0);
    ASSERT_EQ(iface.GetUIThreadId(), GetCurrentThreadId());
    ASSERT_EQ(iface.Lock(INFINITE), 0);
    ASSERT_EQ(iface.Lock(INFINITE), 0);
    EXPECT_EQ(iface.GetLockCount(), 2u);
    int32_t held = -1;
    std::thread blocked([&] { held = iface.Lock(4); });
    blocked.join();
    EXPECT_EQ(held, 4);
    iface.SuspendLock();
    int32_t free = -1;
    std::thread taker([&] {
        free = iface.Lock(1000);
        if (free == 0)
            iface.Unlock();
    });
    taker.join();
    EXPECT_EQ(free, 0);
    iface.ResumeLock();
    std::thread again([&] { held = iface.Lock(4); });
    again.join();
    EXPECT_EQ(held, 4);
    iface.Unlock();
    iface.Unlock();
    EXPECT_EQ(iface.GetLockCount(), 0u);
}

// A worker meets the window's next frame and lets it go on.
TEST(NWindowSpriteInterface, FrameHandshakeWithAWorker)
{
    NWindowSpriteInterface iface;
    BoundWindow window(iface);
    std::atomic<int32_t> waited{-1};
    std::thread worker([&] {
        waited = iface.WaitForFrame(5000);
        iface.ResumeFrame();
    });
    ::Sleep(20);
    bool reached = BoundWindow::PumpUntil([&] {
        SendMessageW(window.Handle(), WM_TIMER, 1, 0);
        return waited.load() != -1;
    });
    worker.join();
    EXPECT_TRUE(reached);
    EXPECT_EQ(waited.load(), 0);
    // Nobody resumes: the window's wait is bounded, so the message returns.
    EXPECT_EQ(iface.WaitForFrame(0), 4);
    SendMessageW(window.Handle(), WM_TIMER, 1, 0);
    iface.ResumeFrame();
}

} // namespace

namespace {

// Client and picture coordinates of a scaled view, both ways (points left
// of or above the picture stay negative), and the mouse positions that
// pre-translation turns into picture coordinates.
TEST(NWindowSpriteInterface, ScaledViewMapsBothWays)
{
    NWindowSpriteInterface iface;
    iface.CreateImage(1, 320, 240, 32, 0);
    const NGL_POINT offset{20, 20};
    const int32_t view[2] = {640, 480};
    iface.SetScaledView(&offset, view);
    struct Case
    {
        NGL_POINT client;
        NGL_POINT picture;
    };
    const Case cases[] = {
        {{100, 100}, {40, 40}}, {{20, 20}, {0, 0}},     {{659, 499}, {319, 239}},
        {{0, 0}, {-10, -10}},   {{-20, 10}, {-20, -5}}, {{21, 21}, {0, 0}},
    };
    for (const Case &c : cases)
    {
        NGL_POINT picture = iface.ClientToPicture(c.client);
        EXPECT_EQ(picture.x, c.picture.x) << c.client.x;
        EXPECT_EQ(picture.y, c.picture.y) << c.client.y;
    }
    const Case back[] = {{{100, 100}, {40, 40}}, {{0, 0}, {-10, -10}}, {{-80, 20}, {-50, 0}}};
    for (const Case &c : back)
    {
        NGL_POINT client = iface.PictureToClient(c.picture);
        EXPECT_EQ(client.x, c.client.x) << c.picture.x;
        EXPECT_EQ(client.y, c.client.y) << c.picture.y;
    }
    // A view one and a half times the picture: negative points truncate
    // towards zero as the other way does.
    NWindowSpriteInterface wide;
    wide.CreateImage(1, 320, 240, 32, 0);
    const int32_t wideView[2] = {480, 360};
    wide.SetScaledView(&offset, wideView);
    EXPECT_EQ(wide.PictureToClient(NGL_POINT{-10, -1}).x, 5);
    EXPECT_EQ(wide.PictureToClient(NGL_POINT{-10, -1}).y, 19);
    EXPECT_EQ(wide.ClientToPicture(NGL_POINT{17, 20}).x, -2);
    NGL_POINT size = iface.PictureSizeToClient(NGL_POINT{10, 5});
    EXPECT_EQ(size.x, 20);
    EXPECT_EQ(size.y, 10);
    // A one-pixel picture only moves by the offset.
    NWindowSpriteInterface tiny;
    tiny.CreateImage(1, 1, 1, 32, 0);
    tiny.SetScaledView(&offset, view);
    EXPECT_EQ(tiny.ClientToPicture(NGL_POINT{25, 30}).x, 5);
    EXPECT_EQ(tiny.PictureToClient(NGL_POINT{-5, 0}).x, 15);
    // Mouse positions become picture coordinates before dispatch; the
    // wheel (a screen position) and other messages are left alone.
    struct Message
    {
        UINT message;
        LPARAM before;
        LPARAM after;
    };
    const Message messages[] = {
        {WM_MOUSEMOVE, MAKELPARAM(100, 100), MAKELPARAM(40, 40)},
        {WM_LBUTTONDOWN, MAKELPARAM(22, 60), MAKELPARAM(1, 20)},
        {WM_MBUTTONUP, MAKELPARAM(0, 0), MAKELPARAM(static_cast<WORD>(-10), static_cast<WORD>(-10))},
        {WM_MOUSEWHEEL, MAKELPARAM(100, 100), MAKELPARAM(100, 100)},
        {WM_KEYDOWN, MAKELPARAM(100, 100), MAKELPARAM(100, 100)},
    };
    for (const Message &m : messages)
    {
        MSG msg{nullptr, m.message, 0, m.before, 0, {0, 0}};
        EXPECT_EQ(iface.PreTranslateMessage(&msg), 0);
        EXPECT_EQ(msg.lParam, m.after) << std::hex << m.message;
    }
    iface.SetScaledView(nullptr, nullptr);
    EXPECT_EQ(iface.ClientToPicture(NGL_POINT{100, 100}).x, 100);
    MSG unscaled{nullptr, WM_MOUSEMOVE, 0, MAKELPARAM(100, 100), 0, {0, 0}};
    iface.PreTranslateMessage(&unscaled);
    EXPECT_EQ(unscaled.lParam, MAKELPARAM(100, 100));
}

} // namespace

namespace {

// Points climb through each interface's transform to the window interface,
// which maps them into its client area.
TEST(NWindowSpriteInterface, LocalToClientThroughNestedInterfaces)
{
    NWindowSpriteInterface *window = new NWindowSpriteInterface;
    window->CreateImage(1, 320, 240, 32, 0);
    const NGL_POINT offset{20, 20};
    const int32_t view[2] = {640, 480};
    window->SetScaledView(&offset, view);
    NSpriteInterface *outer = new NSpriteInterface;
    outer->CreateImage(1, 100, 100, 32, 0);
    outer->SetPosition(10, 5);
    NSpriteInterface *inner = new NSpriteInterface;
    inner->CreateImage(1, 20, 20, 32, 0);
    inner->SetPosition(3, 4);
    outer->AddChild(1, inner);
    window->AddChild(1, outer);

    EXPECT_EQ(inner->FindWindowInterface(), window);
    NGL_POINT point{1, 1};
    EXPECT_EQ(inner->LocalToClient(point), 0);
    EXPECT_EQ(point.x, (1 + 3 + 10) * 2 + 20);
    EXPECT_EQ(point.y, (1 + 4 + 5) * 2 + 20);

    window->DetachChild(outer);
    EXPECT_EQ(inner->FindWindowInterface(), nullptr);
    NGL_POINT alone{1, 1};
    EXPECT_EQ(inner->LocalToClient(alone), 1);
    delete outer;
    delete window;
}

} // namespace
