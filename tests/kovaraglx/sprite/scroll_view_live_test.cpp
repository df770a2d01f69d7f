// A scroll view in a window sprite on the runner's display: a drag posted
// as mouse messages moves the list by the drag, the glide goes on over the
// following frames, and the hover follows the list under the resting
// cursor.
#include "base/nsl_win32.h"
#include "common/kovaraglx/sprite/kglx_sprite_clock.h"
#include "common/kovaraglx/sprite/kglx_sprite_scroll_views.h"
#include "tests/support/kovaraglx/sprite_test_window_producer.h"
#include "win32/kovaraglx/sprite/kglx_window_sprite.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace KovaraGL;

namespace {

// A clock the test thread advances while the window thread reads it.
std::atomic<uint64_t> g_nLiveNow{1000};

uint64_t LiveClock()
{
    return g_nLiveNow.load();
}

class HoverItem : public KGLSpriteLayoutView
{
public:
    bool OnMouseMove(double x, double y, uint64_t nFlags) override
    {
        ++m_nMoves;
        return KGLSpriteLayoutView::OnMouseMove(x, y, nFlags);
    }
    void OnMouseLeave(uint64_t nFlags) override
    {
        ++m_nLeaves;
        KGLSpriteLayoutView::OnMouseLeave(nFlags);
    }
    std::atomic<int> m_nMoves{0}, m_nLeaves{0};
};

// Polls the condition for up to 10 s, advancing the clock 16 ms a turn.
template <class F> bool WaitTicking(F condition)
{
    for (int i = 0; i < 1000; ++i)
    {
        if (condition())
            return true;
        g_nLiveNow += 16;
        ::Sleep(10);
    }
    return condition();
}

} // namespace

TEST(ScrollViewLive, PostedDragMovesTheListThenItGlides)
{
    const KGLSpriteClockFunction pfnBefore = SetSpriteClock(&LiveClock);
    kglx_test::SpriteTestWindowProducer::Install install;
    KGLWindowSprite window;
    KGLSpriteScrollView view;
    KGLSpriteListView list;
    HoverItem items[40];
    view.SetViewSize(KGLSize(200, 200));
    view.SetView(&list);
    for (HoverItem &item : items)
        list.AddItem(&item);
    view.SetViewSize(KGLSize(200, 200));
    ASSERT_EQ(view.GetScroller().GetLimitB().y, 200 - 640);
    window.AttachChild(&view);
    ASSERT_EQ(window.CreateWindow(L"scroll view", 320, 240, 0, nullptr), 0);
    HWND hWnd = window.GetWindowHandle();
    ASSERT_NE(hWnd, nullptr);
    ::ShowWindow(hWnd, SW_SHOW);
    auto Y = [&] { return list.GetParameter().vDst.y; };
    // The drag moves the system's own pointer, so that the moves the system
    // makes of its own (on capture changes) find it where the drag has it;
    // the button goes by posted messages.  Each move is waited for before
    // the next (bounded), without advancing the sprite clock, so that the
    // two moves lie exactly 20 ms apart on it.
    // The system may repeat a move at the same place a little later: the
    // pause lets it land on the same clock time, where it changes nothing.
    auto MovePointer = [&](int x, int y) {
        window.MoveCursorPosition(x, y, 0);
        for (int i = 0; i < 500; ++i)
        {
            KGLPoint at;
            if (window.GetCursorPosition(&at, 0) == 0 && at.x == x && at.y == y)
                break;
            ::Sleep(10);
        }
        ::Sleep(200);
    };
    auto WaitStill = [&](auto condition) {
        for (const ULONGLONG nDeadline = ::GetTickCount64() + 60000; !condition() && ::GetTickCount64() < nDeadline;)
            ::Sleep(10);
        return condition();
    };
    MovePointer(50, 150);
    ::PostMessageW(hWnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(50, 150));
    ASSERT_TRUE(WaitTicking([&] { return view.GetScroller().IsDragging(); }));
    g_nLiveNow += 20;
    MovePointer(50, 120);
    ASSERT_TRUE(WaitStill([&] { return Y() == -30; })) << Y();
    g_nLiveNow += 20;
    MovePointer(50, 60);
    ASSERT_TRUE(WaitStill([&] { return Y() == -90; })) << Y();
    const int nLeavesBefore = items[0].m_nLeaves.load() + items[1].m_nLeaves.load() + items[2].m_nLeaves.load();
    ::PostMessageW(hWnd, WM_LBUTTONUP, 0, MAKELPARAM(50, 60));
    ASSERT_TRUE(WaitTicking([&] { return !view.GetScroller().IsDragging(); }));
    // 60 px in 20 ms: 3000 px/s upwards, gliding on after the release.
    EXPECT_TRUE(WaitTicking([&] { return Y() < -200; })) << Y();
    EXPECT_TRUE(WaitTicking([&] { return view.GetScroller().GetVelocity().y == 0; }));
    EXPECT_LT(Y(), -90);
    EXPECT_GE(Y(), -440);
    // The items that were under the resting cursor were left, and the one
    // under it now got moves.
    int nLeaves = 0;
    for (HoverItem &item : items)
        nLeaves += item.m_nLeaves.load();
    EXPECT_GT(nLeaves, nLeavesBefore);
    const int iUnder = (int)((60 - Y()) / 16);
    ASSERT_LT(iUnder, 40);
    EXPECT_GE(items[iUnder].m_nMoves.load(), 1) << iUnder;

    EXPECT_EQ(window.CloseWindow(), 0);
    window.DetachAllChildren();
    view.DetachView();
    SetSpriteClock(pfnBefore);
}
