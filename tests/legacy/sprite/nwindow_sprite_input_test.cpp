// The window sprite interface's message handling with synthesised
// messages: the input hook, Tab and Shift+Tab, the wheel and the cursor in
// picture coordinates, the mouse-leave check, switching input off, the
// modal child, and paint and compose suspension.  The pointer-moving case
// is a desktop case.
#include "base/nsl_win32.h"
#include "legacy/display/n3d_stereo_display.h"
#include "legacy/sprite/nwindow_sprite_interface.h"

#include "window_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

typedef std::vector<std::string> Log;

class Child : public NSpriteInterface
{
public:
    Child(Log &log, const char *name, int32_t x, int32_t y) : m_log(log), m_name(name)
    {
        CreateImage(1, 20, 20, 32, 0);
        SetPosition(x, y);
        SetVisible(true);
        SetBasicFlags(basicTabStop);
    }
    void OnMouseLeave(uint32_t, int32_t, int32_t) override { m_log.push_back(m_name + " leave"); }
    bool OnLButtonDown(uint32_t, int32_t, int32_t) override
    {
        m_log.push_back(m_name + " down");
        return true;
    }
    void OnSetFocus() override { m_log.push_back(m_name + " focus"); }
    void OnKillFocus() override { m_log.push_back(m_name + " kill"); }

    Log &m_log;
    std::string m_name;
};

class Probe : public NWindowSpriteInterface
{
public:
    bool OnLButtonUp(uint32_t, int32_t, int32_t) override { return m_bAnswer; }
    bool OnLButtonDown(uint32_t nFlags, int32_t x, int32_t y) override
    {
        m_log.push_back("tree down");
        return NWindowSpriteInterface::OnLButtonDown(nFlags, x, y) || m_bAnswer;
    }
    bool OnTimerEvent(uint32_t) override { return m_bAnswer; }
    bool OnMouseWheel(uint32_t nKeys, int32_t nDelta, int32_t x, int32_t y) override
    {
        m_log.push_back("wheel " + std::to_string(nKeys) + " " + std::to_string(nDelta) + " " + std::to_string(x) +
                        " " + std::to_string(y));
        return m_bAnswer;
    }
    bool OnSetCursor(int32_t x, int32_t y) override
    {
        // Where the message says the pointer was, in picture coordinates.
        const DWORD position = GetMessagePos();
        NGL_POINT expected =
            ScreenToPicture(NGL_POINT{static_cast<int16_t>(LOWORD(position)), static_cast<int16_t>(HIWORD(position))});
        m_log.push_back(x == expected.x && y == expected.y ? "cursor mapped" : "cursor unmapped");
        return m_bAnswer;
    }
    void OnMouseLeave(uint32_t nFlags, int32_t x, int32_t y) override
    {
        m_log.push_back("leave");
        NWindowSpriteInterface::OnMouseLeave(nFlags, x, y);
    }
    void OnMouseMove(uint32_t nFlags, int32_t x, int32_t y) override
    {
        m_log.push_back("move");
        NWindowSpriteInterface::OnMouseMove(nFlags, x, y);
    }
    void Compose() override
    {
        ++m_nComposes;
        NWindowSpriteInterface::Compose();
    }

    Log m_log;
    bool m_bAnswer = true;
    int m_nComposes = 0;
};

class HookLog : public NWindowSpriteInterface::IInputHook
{
public:
    void OnInput(NWindowSpriteInterface *, uint32_t nMessage, uintptr_t, intptr_t) override
    {
        m_messages.push_back(nMessage);
    }
    std::vector<uint32_t> m_messages;
};

using Bound = windowtest::BoundWindow;

void SetShift(bool down)
{
    BYTE keys[256];
    GetKeyboardState(keys);
    keys[VK_SHIFT] = down ? 0x80 : 0;
    SetKeyboardState(keys);
}

// The hook hears exactly the messages the tree handled as listed: button
// ups and timer events answered true, the mouse leaving, key-ups that were
// handled, and everything that fell through to the default procedure.
TEST(NWindowSpriteInput, HookAndTabOrder)
{
    Probe iface;
    iface.CreateImage(1, 200, 150, 32, 0);
    iface.SetKeyInput(true);
    Log log;
    Child *first = new Child(log, "first", 10, 10);
    Child *second = new Child(log, "second", 50, 10);
    Child *third = new Child(log, "third", 90, 10);
    first->SetKeyInput(true);
    second->SetKeyInput(true);
    third->SetKeyInput(true);
    iface.AddChild(1, first);
    iface.AddChild(2, second);
    iface.AddChild(3, third);
    Bound window(iface);
    HookLog hook;
    iface.SetInputHook(&hook);

    struct Case
    {
        UINT message;
        WPARAM wParam;
        bool answer;
        bool heard;
    };
    const Case cases[] = {
        {WM_LBUTTONUP, 0, true, true},     {WM_LBUTTONUP, 0, false, true}, {WM_LBUTTONDOWN, 0, true, false},
        {WM_LBUTTONDOWN, 0, false, true},  {WM_TIMER, 7, true, true},      {WM_MOUSEWHEEL, 0, true, false},
        {WM_MOUSEWHEEL, 0, false, true},   {WM_MOUSELEAVE, 0, true, true}, {WM_KEYDOWN, 'A', true, true},
        {WM_KEYDOWN, VK_TAB, true, false},
    };
    for (const Case &c : cases)
    {
        hook.m_messages.clear();
        iface.m_bAnswer = c.answer;
        window.Send(c.message, c.wParam, MAKELPARAM(150, 100));
        EXPECT_EQ(hook.m_messages.size(), c.heard ? 1u : 0u) << std::hex << c.message << " " << c.answer;
    }
    // The Tab above moved the focus to the first stop; Tab goes on,
    // Shift+Tab goes back (forward would reach the third).
    EXPECT_EQ(iface.GetFocus(), first);
    window.Send(WM_KEYDOWN, VK_TAB);
    EXPECT_EQ(iface.GetFocus(), second);
    SetShift(true);
    window.Send(WM_KEYDOWN, VK_TAB);
    SetShift(false);
    EXPECT_EQ(iface.GetFocus(), first);
    iface.SetInputHook(nullptr);
}

// The wheel's screen position and the cursor message's position reach the
// tree in picture coordinates, also through a scaled view; the wheel's
// delta keeps its sign.
TEST(NWindowSpriteInput, WheelAndCursorInPictureCoordinates)
{
    Probe iface;
    iface.CreateImage(1, 160, 120, 32, 0);
    Bound window(iface);
    POINT origin{0, 0};
    ClientToScreen(window.Handle(), &origin);
    iface.m_bAnswer = true;
    EXPECT_EQ(window.Send(WM_MOUSEWHEEL, MAKEWPARAM(MK_CONTROL, static_cast<WORD>(-120)),
                          MAKELPARAM(origin.x + 30, origin.y + 40)),
              0);
    const NGL_POINT offset{20, 20};
    const int32_t view[2] = {320, 240};
    iface.SetScaledView(&offset, view);
    window.Send(WM_MOUSEWHEEL, MAKEWPARAM(0, 240), MAKELPARAM(origin.x + 30, origin.y + 40));
    EXPECT_EQ(iface.m_log, (Log{"wheel 8 -120 30 40", "wheel 0 240 5 10"}));

    iface.m_log.clear();
    window.Post(WM_SETCURSOR, reinterpret_cast<WPARAM>(window.Handle()), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    window.Post(WM_SETCURSOR, reinterpret_cast<WPARAM>(window.Handle()), MAKELPARAM(HTCAPTION, WM_MOUSEMOVE));
    EXPECT_EQ(iface.m_log, (Log{"cursor mapped"}));
    EXPECT_EQ(window.Send(WM_SETCURSOR, reinterpret_cast<WPARAM>(window.Handle()), MAKELPARAM(HTCLIENT, 0)), 0);
}

// A hidden window is never under the pointer: the leave check tells the
// tree the pointer left.  Switching input off disables the window, ends
// the focus and tells the hovered child.
TEST(NWindowSpriteInput, MouseLeaveCheckAndInputOff)
{
    Probe iface;
    iface.CreateImage(1, 200, 150, 32, 0);
    Log log;
    Child *child = new Child(log, "child", 10, 10);
    iface.AddChild(1, child);
    Bound window(iface);
    window.Send(WM_MOUSELEAVE);
    EXPECT_EQ(iface.m_log, (Log{"leave"}));

    iface.OnMouseMove(0, 15, 15);
    ASSERT_EQ(iface.GetHover(), child);
    iface.MoveFocus(true);
    ASSERT_EQ(iface.GetFocus(), child);
    log.clear();
    iface.EnableInput(false);
    EXPECT_FALSE(IsWindowEnabled(window.Handle()));
    EXPECT_EQ(iface.GetFocus(), nullptr);
    EXPECT_EQ(log, (Log{"child kill", "child leave"}));
    iface.EnableInput(true);
    EXPECT_TRUE(IsWindowEnabled(window.Handle()));
}

// The modal child takes all input and draws into the window's picture.
TEST(NWindowSpriteInput, ModalChildTakesInput)
{
    Probe iface;
    iface.CreateImage(1, 200, 150, 32, 0);
    Log log;
    Bound window(iface);
    Child *modal = new Child(log, "modal", 0, 0);
    iface.SetModal(modal);
    EXPECT_EQ(modal->GetImageInfo(), iface.GetImageInfo());
    EXPECT_EQ(iface.IndexOfChild(modal), 0);
    window.Send(WM_LBUTTONDOWN, 0, MAKELPARAM(5, 5));
    EXPECT_EQ(log, (Log{"modal down"}));
    EXPECT_TRUE(iface.m_log.empty());
    iface.ClearModal(modal);
    EXPECT_EQ(iface.GetModal(), nullptr);
    EXPECT_EQ(iface.IndexOfChild(modal), -1);
    window.Send(WM_LBUTTONDOWN, 0, MAKELPARAM(5, 5));
    EXPECT_EQ(iface.m_log, (Log{"tree down"}));
    delete modal;
}

// A paint under paint suspension composes nothing; under compose
// suspension it shows the last picture; the end of compose suspension
// marks the whole tree.
TEST(NWindowSpriteInput, PaintAndComposeSuspension)
{
    Probe iface;
    iface.CreateImage(1, 200, 150, 32, 0);
    Bound window(iface);
    iface.m_nComposes = 0;
    window.Send(WM_PAINT);
    EXPECT_EQ(iface.m_nComposes, 1);
    EXPECT_EQ(iface.WaitForPainted(0), 0);
    iface.BeginPaintSuspend();
    window.Send(WM_PAINT);
    EXPECT_EQ(iface.m_nComposes, 1);
    iface.EndPaintSuspend();
    iface.BeginComposeSuspend();
    iface.BeginComposeSuspend();
    window.Send(WM_PAINT);
    EXPECT_EQ(iface.m_nComposes, 1);
    EXPECT_EQ(iface.WaitForPainted(0), 0);
    iface.ClearDirty();
    iface.EndComposeSuspend();
    EXPECT_EQ(iface.GetDirtyState(), NSpriteServer::dirtyNone);
    iface.EndComposeSuspend();
    EXPECT_EQ(iface.GetDirtyState(), NSpriteServer::dirtyAll);
    window.Send(WM_PAINT);
    EXPECT_EQ(iface.m_nComposes, 2);
}

} // namespace

namespace {

// A stereo display that records what the paint hands it.
class StereoRecorder : public N3DStereoDisplayInterface
{
public:
    int32_t GetCapability1() override { return 0; }
    int32_t GetCapability2() override { return 1; }
    int32_t GetCapability3() override { return 1; }
    int32_t SetSize(int32_t, int32_t, int32_t nWidth, int32_t nHeight, int32_t) override
    {
        m_log.push_back("size " + std::to_string(nWidth) + "x" + std::to_string(nHeight));
        return 0;
    }
    int32_t DrawViews(uint32_t nFlags, int32_t, int32_t, const N3DS_VIEW_IMAGE *const *ppViews, int32_t nCount) override
    {
        m_log.push_back("draw " + std::to_string(nFlags) + " " + std::to_string(nCount) + " " +
                        std::to_string(ppViews[0]->flags) + " " + std::to_string(ppViews[0]->width));
        m_pPixels = ppViews[0]->pixels;
        return m_nDrawResult;
    }
    int32_t Compose() override
    {
        m_log.push_back("compose");
        return 0;
    }
    int32_t Present(uint32_t) override
    {
        m_log.push_back("present");
        return 0;
    }
    Log m_log;
    int32_t m_nDrawResult = 0;
    const uint8_t *m_pPixels = nullptr;
};

// The paint hands the stereo display the picture's description (its
// device context and bitmap too), then composes and presents it.
TEST(NWindowSpriteInput, StereoDisplayPaintPath)
{
    Probe iface;
    NGL_IMAGE_INFO *picture = iface.CreateImage(1, 64, 32, 32, NGL_BUFFER_DIB_SECTION);
    Bound window(iface);
    StereoRecorder display;
    iface.SetStereoDisplay(&display);
    window.Send(WM_PAINT);
    EXPECT_EQ(display.m_log, (Log{"size 64x32", "draw 3 1 15 64", "compose", "present"}));
    EXPECT_EQ(display.m_pPixels, picture->pixels);
    // A display that cannot draw leaves the picture to the window.
    display.m_log.clear();
    display.m_nDrawResult = 2;
    window.Send(WM_PAINT);
    EXPECT_EQ(display.m_log, (Log{"size 64x32", "draw 3 1 15 64"}));
    iface.SetStereoDisplay(nullptr);
}

// The real pointer leaves the shown window: the system's leave tracking,
// armed by the first move, makes the tree hear that the pointer left.
TEST(NWindowSpriteDesktop, MouseLeaveWhenThePointerGoesOut)
{
    Probe iface;
    iface.CreateImage(1, 200, 150, 32, 0);
    Bound window(iface);
    ShowWindow(window.Handle(), SW_SHOWNORMAL);
    SetForegroundWindow(window.Handle());
    RECT rect;
    GetWindowRect(window.Handle(), &rect);
    POINT inside{0, 0};
    ClientToScreen(window.Handle(), &inside);
    SetCursorPos(inside.x + 50, inside.y + 40);
    auto heard = [&](const char *what) {
        return std::find(iface.m_log.begin(), iface.m_log.end(), what) != iface.m_log.end();
    };
    Bound::PumpUntil([&] { return heard("move"); });
    // The move that arms the tracking, in case the system sent none.
    window.Send(WM_MOUSEMOVE, 0, MAKELPARAM(50, 40));
    iface.m_log.clear();
    SetCursorPos(rect.right + 200 < 1200 ? rect.right + 200 : 5, rect.bottom + 100 < 1000 ? rect.bottom + 100 : 5);
    EXPECT_TRUE(Bound::PumpUntil([&] { return heard("leave"); }));
}

} // namespace
