// The generic window's display side: styles from the optional flags, the
// cooperation level and full screen with and without a display-mode change
// (the change through a fake display), one-shot flags, display size, the
// layout beside its parent on real outer rectangles, cursor, caption and
// monitor frequency, and installing stereo display modes.
//
// Suites named GenericWindowDesktop change what the whole desktop shows
// (full screen, minimising, the cursor position) and run on their own.
#include "generic_window_support.h"

#include "base/system/ndisplay_devices.h"
#include "threed/math/k3d_vector.h"
#include "win32/kovaragl/window/kgl_window_display_method.h"
#include "win32/kovaragl/window/kgl_window_display_method_producer.h"

#include <cstring>
#include <vector>

using namespace KovaraGL;

namespace {

// Given to windows whose styles, sizes, captions or producers are checked, so that nothing shows
// on the desktop. The GenericWindowDesktop tests leave it out, since they look at a window that is
// really on the screen.
const uint64_t kInvisible = KGLAbstractWindow::flagInvisibleWindow;

// Takes rcMonitor, the whole monitor, and not the work area, so a full-screen window has to cover
// the taskbar as well to compare equal. MONITOR_DEFAULTTOPRIMARY yields a monitor even for a
// window that lies on none.
RECT MonitorRect(HWND hWnd)
{
    MONITORINFO info = {};
    // GetMonitorInfoW recognises the structure by its size and fails without it, so the size is
    // set before the call.
    info.cbSize = sizeof(info);
    ::GetMonitorInfoW(::MonitorFromWindow(hWnd, MONITOR_DEFAULTTOPRIMARY), &info);
    return info.rcMonitor;
}

bool SameRect(const RECT &a, const RECT &b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// A display that offers one mode larger than any test window and refuses
// every change.
class RefusingDisplay : public NDisplayDevices
{
public:
    // ENUM_CURRENT_SETTINGS is the largest 32-bit number, so it has to be let through before the
    // index is tested. Index 0 and the current settings both give the one mode; index 1 returns
    // FALSE, which ends an enumeration.
    int EnumSettings(const char *, uint32_t nMode, _devicemodeA *pMode) override
    {
        if (nMode != ENUM_CURRENT_SETTINGS && nMode > 0)
            return FALSE;
        *pMode = DEVMODEA{};
        pMode->dmSize = sizeof(DEVMODEA);
        // Both sides exceed the 200 x 150 display that the test opens, so this mode is large
        // enough for it and the change can be asked for, and then refused.
        pMode->dmPelsWidth = 4096;
        pMode->dmPelsHeight = 4096;
        pMode->dmBitsPerPel = 32;
        pMode->dmDisplayFrequency = 60;
        return TRUE;
    }
    // Counts the request before refusing it as an unsupported mode. Both entry points add to the
    // same counter, so a test need not know which of them the window calls.
    long ChangeSettings(_devicemodeA *, uint32_t) override
    {
        ++m_nChanges;
        return DISP_CHANGE_BADMODE;
    }
    long ChangeSettingsEx(ChangeSettingsExFunction, const char *, _devicemodeA *, HWND__ *, uint32_t, void *) override
    {
        ++m_nChanges;
        return DISP_CHANGE_BADMODE;
    }
    int m_nChanges = 0;
};

} // namespace

// ComputeWindowStyle is called without a window, so each row depends on its three inputs alone.
// The whole value is compared: a bit too many fails just as a missing one does.
TEST(GenericWindowStyle, ComputedFromTheOptionalFlags)
{
    using W = KGLAbstractWindow;
    struct Case
    {
        uint64_t nFlags;
        // Bits handed in by the caller do not override the flags. The first row passes WS_SYSMENU
        // without any flag and expects it gone; the third passes WS_VISIBLE | WS_MAXIMIZEBOX
        // together with the invisible flag and expects neither.
        uint32_t nStyle;
        bool bFullScreen;
        // WS_CLIPSIBLINGS and WS_CLIPCHILDREN stand in every row, whatever the flags. WS_CAPTION
        // is missing only for the popup child and in full screen.
        uint32_t nExpected;
    } cases[] = {
        // No close, minimise or maximise: no system menu.
        {0, WS_SYSMENU, false, WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_VISIBLE},
        {W::flagAllowClose, 0, false, WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_VISIBLE | WS_SYSMENU},
        {W::flagAllowMinimize | W::flagInvisibleWindow, WS_VISIBLE | WS_MAXIMIZEBOX, false,
         WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX},
        {W::flagChildWindow | W::flagPopupWindow, WS_CAPTION, false,
         WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_POPUP | WS_VISIBLE},
        // The thick frame and maximise box only for a variable window.
        {W::flagAllowMaximize, 0, false, WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_VISIBLE | WS_SYSMENU},
        {W::flagVariableWindowSize | W::flagAllowMaximize, 0, false,
         WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_VISIBLE | WS_SYSMENU | WS_THICKFRAME | WS_MAXIMIZEBOX},
        {W::flagVariableWindowSize, WS_CHILD, false,
         WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_VISIBLE | WS_THICKFRAME},
        // Full screen drops caption, frame and maximise box.
        {W::flagVariableWindowSize | W::flagAllowMaximize | W::flagAllowClose, 0, true,
         WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_VISIBLE | WS_SYSMENU},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.nExpected, KGLGenericWindow::ComputeWindowStyle(c.nFlags, c.nStyle, c.bFullScreen))
            << "flags " << c.nFlags;
}

// Carries the computed style over to a live window: SetOptionalFlags on an open window has to
// rewrite the window's own style and the style of its class, and the same handle is read before
// and after.
TEST(GenericWindowStyle, AppliedToTheWindow)
{
    TestGenericWindow window;
    window.SetOptionalFlags(kInvisible);
    ASSERT_EQ(0, window.CreateDisplay(L"style", 0, 120, 90, 0, 0));
    HWND hWnd = window.GetWindowHandle();
    EXPECT_EQ(0, ::GetWindowLongA(hWnd, GWL_STYLE) & WS_SYSMENU);
    // CS_NOCLOSE and CS_DBLCLKS belong to the window class and not to the window, hence
    // GetClassLongA. Without flagAllowClose closing is barred twice: no system menu on the window
    // and CS_NOCLOSE on the class.
    EXPECT_NE(0u, static_cast<DWORD>(::GetClassLongA(hWnd, GCL_STYLE)) & CS_NOCLOSE);
    // kInvisible is given again because the new set takes the place of the old one; without it the
    // computed style would gain WS_VISIBLE and the window would appear.
    window.SetOptionalFlags(kInvisible | KGLAbstractWindow::flagAllowClose | KGLAbstractWindow::flagUseDblClick);
    EXPECT_NE(0, ::GetWindowLongA(hWnd, GWL_STYLE) & WS_SYSMENU);
    const DWORD dwClassStyle = static_cast<DWORD>(::GetClassLongA(hWnd, GCL_STYLE));
    EXPECT_EQ(0u, dwClassStyle & CS_NOCLOSE);
    EXPECT_NE(0u, dwClassStyle & CS_DBLCLKS);
    EXPECT_EQ(0, window.CloseDisplay());
}

TEST(GenericWindowDisplay, DisplaySizeAndItsChanges)
{
    TestGenericWindow window;
    KGLSize size;
    // Before CreateDisplay there is no size to report or change, and each of these calls answers
    // 1. The same object is then opened and used, so the refused calls must leave nothing behind.
    EXPECT_EQ(1, window.GetDisplaySize(&size));
    EXPECT_EQ(1, window.ChangeDisplaySize(10, 10, 0, 0)) << "closed";
    EXPECT_EQ(1, window.ChangeCooperationLevel(3)) << "closed";
    window.SetOptionalFlags(kInvisible);
    ASSERT_EQ(0, window.CreateDisplay(L"size", 0, 160, 120, 0, 0));
    EXPECT_EQ(0, window.ChangeCooperationLevel(0)) << "unchanged";
    EXPECT_FALSE(window.IsFullScreen());
    EXPECT_EQ(0, window.ChangeDisplaySize(160, 120, 0, 0));
    // The new size has to reach the display and the client area alike: GetDisplaySize and
    // GetClientSize both report 240 x 180 afterwards.
    EXPECT_EQ(0, window.ChangeWindowSize(240, 180));
    EXPECT_EQ(0, window.GetDisplaySize(&size));
    EXPECT_EQ(240, size.w);
    EXPECT_EQ(180, size.h);
    EXPECT_EQ(240, window.GetClientSize().w);
    EXPECT_EQ(180, window.GetClientSize().h);
    // A display window keeps its display size when the client changes.
    RECT outer = OuterRect(window.GetWindowHandle());
    ::SetWindowPos(window.GetWindowHandle(), nullptr, 0, 0, outer.right - outer.left + 20, outer.bottom - outer.top,
                   SWP_NOMOVE | SWP_NOZORDER);
    // The outer rectangle was widened by 20 from outside the object. The display still says 240,
    // and the client is back at 240 instead of 260, because the window was opened without
    // flagVariableWindowSize.
    EXPECT_EQ(0, window.GetDisplaySize(&size));
    EXPECT_EQ(240, size.w);
    EXPECT_EQ(240, window.GetClientSize().w) << "a fixed-size window fits itself back to the display";
    EXPECT_EQ(0, window.CloseDisplay());
}

// Takes one window from windowed to full screen, on to exclusive and back, without reopening it.
// Both full-screen levels drop the caption; WS_EX_TOPMOST is what tells the exclusive level from
// the plain one.
TEST(GenericWindowDesktop, FullScreenCoversTheMonitorAndLeavingRestores)
{
    TestGenericWindow window;
    window.SetOptionalFlags(KGLAbstractWindow::flagAllowClose);
    window.InitWindowPosition(40, 50, nullptr);
    ASSERT_EQ(0, window.CreateDisplay(L"full", 0, 200, 150, 0, 0));
    HWND hWnd = window.GetWindowHandle();
    // The baseline that leaving full screen has to restore exactly. InitWindowPosition sets the
    // outer corner and not the client's, so the left and top edges are 40 and 50.
    const RECT windowed = OuterRect(hWnd);
    EXPECT_EQ(40, windowed.left);
    EXPECT_EQ(50, windowed.top);

    EXPECT_EQ(0, window.ChangeCooperationLevel(KGLAbstractWindow::modeFullScreen));
    EXPECT_TRUE(window.IsFullScreen());
    EXPECT_TRUE(SameRect(MonitorRect(hWnd), OuterRect(hWnd)));
    EXPECT_EQ(0, ::GetWindowLongA(hWnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
    EXPECT_EQ(0, ::GetWindowLongA(hWnd, GWL_STYLE) & WS_CAPTION);
    KGLPoint position;
    KGLSize size;
    // While the window covers the monitor it still reports its windowed place: x = 40 and the
    // outer width from before the switch, not the monitor's width.
    EXPECT_EQ(0, window.GetNormalWindowPosition(&position, &size));
    EXPECT_EQ(40, position.x);
    EXPECT_EQ(windowed.right - windowed.left, size.w);

    // Goes straight from one full-screen level to the other. The windowed place must survive this
    // step too, since the last comparison is with the rectangle taken at the start.
    EXPECT_EQ(0, window.ChangeCooperationLevel(KGLAbstractWindow::modeExclusive));
    EXPECT_NE(0, ::GetWindowLongA(hWnd, GWL_EXSTYLE) & WS_EX_TOPMOST);

    EXPECT_EQ(0, window.ChangeCooperationLevel(KGLAbstractWindow::modeWindow));
    EXPECT_FALSE(window.IsFullScreen());
    EXPECT_TRUE(SameRect(windowed, OuterRect(hWnd)));
    EXPECT_EQ(0, ::GetWindowLongA(hWnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
    EXPECT_NE(0, ::GetWindowLongA(hWnd, GWL_STYLE) & WS_CAPTION);
    EXPECT_NE(std::string::npos, window.Producer()->m_calls.find("exclusive ")) << "the producer was asked first";
    EXPECT_EQ(0, window.CloseDisplay());
}

TEST(GenericWindowDesktop, ModeChangeRefusedStillCoversTheMonitor)
{
    RefusingDisplay display;
    // SetCurrent hands back the display it replaces, which is put back at the end. The inner block
    // destroys the window before that, so the window does not outlive the fake display it talks
    // to.
    NDisplayDevices *pPrevious = NDisplayDevices::SetCurrent(&display);
    {
        TestGenericWindow window;
        window.SetOptionalFlags(KGLAbstractWindow::flagAllowClose);
        ASSERT_EQ(0, window.CreateDisplay(L"mode", 0, 200, 150, 0, 0));
        HWND hWnd = window.GetWindowHandle();
        const RECT windowed = OuterRect(hWnd);
        // Windowed, the setting is only stored.
        EXPECT_EQ(0, window.EnableChangePhysicalMode(true));
        EXPECT_EQ(0, display.m_nChanges);
        EXPECT_TRUE(SameRect(windowed, OuterRect(hWnd)));
        EXPECT_EQ(0, window.ChangeCooperationLevel(KGLAbstractWindow::modeFullScreen));
        // How many requests the window makes is not fixed, so at least one is demanded and the
        // total is then taken as the new baseline. A refused change must not keep the window from
        // covering the monitor.
        EXPECT_GE(display.m_nChanges, 1) << "the mode change was asked for";
        EXPECT_TRUE(window.IsFullScreen());
        EXPECT_TRUE(SameRect(MonitorRect(hWnd), OuterRect(hWnd)));
        // Switching the setting off re-enters full screen without a change.
        const int nChanges = display.m_nChanges;
        EXPECT_EQ(0, window.EnableChangePhysicalMode(false));
        EXPECT_EQ(nChanges, display.m_nChanges);
        EXPECT_TRUE(window.IsFullScreen());
        EXPECT_EQ(0, window.CloseDisplay());
    }
    NDisplayDevices::SetCurrent(pPrevious);
}

// flagDoMinimize is an order and not a state: SetOptionalFlags carries it out and does not keep
// it, so GetOptionalFlags returns flagAllowMinimize alone.
TEST(GenericWindowDesktop, DoMinimizeIsConsumedOnce)
{
    TestGenericWindow window;
    window.SetOptionalFlags(KGLAbstractWindow::flagAllowMinimize);
    ASSERT_EQ(0, window.CreateDisplay(L"minimise", 0, 100, 80, 0, 0));
    HWND hWnd = window.GetWindowHandle();
    EXPECT_FALSE(::IsIconic(hWnd));
    window.SetOptionalFlags(KGLAbstractWindow::flagAllowMinimize | KGLAbstractWindow::flagDoMinimize);
    EXPECT_TRUE(::IsIconic(hWnd));
    EXPECT_EQ(KGLAbstractWindow::flagAllowMinimize, window.GetOptionalFlags());
    ::ShowWindow(hWnd, SW_RESTORE);
    // Feeds the stored flags back in, as a caller does that changes one flag among them. Had
    // flagDoMinimize stayed in the set, the window just restored would be minimised again.
    window.SetOptionalFlags(window.GetOptionalFlags());
    EXPECT_FALSE(::IsIconic(hWnd)) << "not minimised a second time";
    EXPECT_EQ(0, window.CloseDisplay());
}

class GenericWindowLayout : public testing::Test
{
protected:
    // A parent in the middle of the screen with the client size.
    void OpenParent(int nWidth, int nHeight)
    {
        // Without flags the parent is visible and has a caption, as in the first row of the style
        // table. Its outer rectangle is then larger than its client area, so a layout that mixes
        // up the two shows.
        m_parent.SetOptionalFlags(0);
        // Centring leaves room on all four sides for a docked child. On a screen 1920 wide a
        // parent of 300 starts at (1920 - 300) / 2 = 810.
        m_parent.InitWindowPosition((::GetSystemMetrics(SM_CXSCREEN) - nWidth) / 2,
                                    (::GetSystemMetrics(SM_CYSCREEN) - nHeight) / 2, nullptr);
        ASSERT_EQ(0, m_parent.CreateDisplay(L"parent", 0, nWidth, nHeight, 0, 0));
    }
    // GoogleTest runs TearDown after a failed ASSERT as well, so the parent is closed wherever a
    // test body stopped.
    void TearDown() override { m_parent.CloseDisplay(); }

    TestGenericWindow m_parent;
};

TEST_F(GenericWindowLayout, DockingBesideTheParent)
{
    OpenParent(300, 200);
    // P is the parent's outer rectangle, R its client area in screen coordinates. Docking puts
    // outer edge against outer edge, while the alignment along that edge goes by the client areas.
    const RECT P = OuterRect(m_parent.GetWindowHandle());
    const RECT R = ClientScreenRect(m_parent.GetWindowHandle());
    struct Case
    {
        uint32_t nFlags;
        const char *pszWhat;
    } cases[] = {
        {KGLAbstractWindow::layoutDockingRight | KGLAbstractWindow::layoutAlignCenter, "right, centred"},
        {KGLAbstractWindow::layoutDockingUpper, "upper: below the parent"},
        {KGLAbstractWindow::layoutDockingUnder, "under: above the parent"},
        {KGLAbstractWindow::layoutDockingLeft, "left"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.pszWhat);
        TestGenericWindow child;
        // 160 x 80 is the client size and has to survive the docking: no case asks for
        // layoutAlignAccording, so the child is moved but not scaled.
        ASSERT_EQ(0, child.CreateWindow(L"child", 160, 80, 0, &m_parent));
        EXPECT_EQ(0, child.SetWindowLayout(c.nFlags, 0, 0));
        HWND hChild = child.GetWindowHandle();
        const RECT outer = OuterRect(hChild);
        const RECT client = ClientScreenRect(hChild);
        EXPECT_EQ(160, client.right - client.left);
        EXPECT_EQ(80, client.bottom - client.top);
        switch (c.nFlags & KGLAbstractWindow::layoutDockingMask)
        {
        case KGLAbstractWindow::layoutDockingRight:
            EXPECT_EQ(P.right, outer.left);
            // The parent's client is 200 high and the child's 80, so the centred child starts (200
            // - 80) / 2 = 60 below the parent's client top.
            EXPECT_EQ(R.top + (R.bottom - R.top - 80) / 2, client.top);
            break;
        case KGLAbstractWindow::layoutDockingUpper:
            EXPECT_EQ(P.bottom, outer.top);
            EXPECT_EQ(R.left, client.left);
            break;
        case KGLAbstractWindow::layoutDockingUnder:
            EXPECT_EQ(P.top, outer.bottom);
            break;
        case KGLAbstractWindow::layoutDockingLeft:
            EXPECT_EQ(P.left, outer.right);
            EXPECT_EQ(R.top, client.top);
            break;
        }
        // Moving the parent takes the docked window along.
        ::SetWindowPos(m_parent.GetWindowHandle(), nullptr, P.left + 10, P.top, 0, 0,
                       SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        // The child need not have moved by the time SetWindowPos returns, so its new place is
        // waited for. The parent moves by 10 in x only, which makes the left edge enough to tell.
        EXPECT_TRUE(WaitFor([&] { return OuterRect(hChild).left == outer.left + 10; }, 60000));
        ::SetWindowPos(m_parent.GetWindowHandle(), nullptr, P.left, P.top, 0, 0,
                       SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        // The parent is back at its first place by now, so P and R hold for the next case too.
        EXPECT_EQ(0, child.CloseWindow());
    }
}

// Docked at a side, the child's client takes the parent's client height and its width grows by the
// same factor: 600 / 300 = 2, so 200 x 300 becomes 400 x 600.
TEST_F(GenericWindowLayout, AccordingToTheParentsHeight)
{
    OpenParent(300, 600);
    TestGenericWindow child;
    ASSERT_EQ(0, child.CreateWindow(L"child", 200, 300, 0, &m_parent));
    EXPECT_EQ(
        0, child.SetWindowLayout(KGLAbstractWindow::layoutDockingLeft | KGLAbstractWindow::layoutAlignAccording, 0, 0));
    const RECT client = ClientScreenRect(child.GetWindowHandle());
    EXPECT_EQ(400, client.right - client.left);
    EXPECT_EQ(600, client.bottom - client.top);
    EXPECT_EQ(0, child.CloseWindow());
}

// A layout size of 0 (no display size) is not divided by.
TEST_F(GenericWindowLayout, ZeroLayoutSizeIsNotScaled)
{
    OpenParent(300, 200);
    // Docked at the left, the scale is the parent's height over the child's own, here 200 over 0.
    // The second round does the same for a child below its parent. The call has to succeed and the
    // window has to stay open.
    for (uint32_t nPlacement : {KGLAbstractWindow::layoutDockingLeft, KGLAbstractWindow::layoutDockingUpper})
    {
        TestGenericWindow child;
        child.SetOptionalFlags(KGLAbstractWindow::flagVariableWindowSize);
        ASSERT_EQ(0, child.CreateWindow(L"zero", 0, 0, 0, &m_parent));
        EXPECT_EQ(0, child.SetWindowLayout(nPlacement | KGLAbstractWindow::layoutAlignAccording, 0, 0));
        EXPECT_TRUE(child.IsOpen());
        EXPECT_EQ(0, child.CloseWindow());
    }
}

// The window is never opened, so the cursor and the show flag are kept by the object itself.
// LoadCursorA without a module gives shared system cursors, the same handle for the same cursor,
// so handles can be compared.
TEST(GenericWindowCursor, SetCursorByName)
{
    TestGenericWindow window;
    EXPECT_EQ(::LoadCursorA(nullptr, MAKEINTRESOURCEA(32512)), window.GetCursorHandle());
    EXPECT_EQ(0, window.SetCursor(L"IDC_HAND"));
    EXPECT_EQ(::LoadCursorA(nullptr, MAKEINTRESOURCEA(32649)), window.GetCursorHandle());
    // An unknown name is no error: the call returns 0 and the arrow takes the place of the hand
    // set just before, which is not left standing.
    EXPECT_EQ(0, window.SetCursor(L"NO_SUCH_CURSOR"));
    EXPECT_EQ(::LoadCursorA(nullptr, MAKEINTRESOURCEA(32512)), window.GetCursorHandle()) << "the arrow instead";
    // Another cursor is set first, so that the arrow read afterwards can only come from the
    // nullptr call.
    EXPECT_EQ(0, window.SetCursor(L"IDC_IBEAM"));
    EXPECT_EQ(0, window.SetCursor(nullptr));
    EXPECT_EQ(::LoadCursorA(nullptr, MAKEINTRESOURCEA(32512)), window.GetCursorHandle());
    EXPECT_FALSE(window.IsShowCursor());
    EXPECT_EQ(0, window.ShowCursor(true));
    EXPECT_TRUE(window.IsShowCursor());
}

namespace {

bool SamePoint(const POINT &a, const POINT &b)
{
    return a.x == b.x && a.y == b.y;
}

// The pointer belongs to the whole display, which the test executables
// running at the same time share (their tests move it too), and Wine
// applies a move when the window's UI thread takes it up, not at once.
// So a move counts once the pointer reads where it was sent, and a reading
// of the window counts when the pointer stayed put across it; each is
// tried again when another program moved the pointer meanwhile.
bool MoveThenRead(KGLGenericWindow &window, int x, int y, const POINT &expected, KGLPoint &position)
{
    for (int nAttempt = 0; nAttempt < 5; ++nAttempt)
    {
        // A refused call is the window's own answer and ends the try at once. Only a pointer that
        // is somewhere else is worth another attempt.
        if (window.MoveCursorPosition(x, y, 0) != 0)
            return false;
        POINT cursor;
        if (!WaitFor([&] { return ::GetCursorPos(&cursor) && SamePoint(cursor, expected); }, 10000))
            continue;
        if (window.GetCursorPosition(&position, 0) != 0)
            return false;
        // The position read from the window counts only if the pointer is still at the expected
        // place; otherwise it may belong to some other place, and the loop moves the pointer
        // again.
        if (::GetCursorPos(&cursor) && SamePoint(cursor, expected))
            return true;
    }
    return false;
}

// The window's reading with the pointer where it was before and after.
bool ReadSteady(KGLGenericWindow &window, POINT &cursor, KGLPoint &position)
{
    // Nothing is moved here, so there is nothing to wait for: two equal pointer readings enclose
    // the window's own. The caller gets that pointer position in cursor to compare with.
    for (int nAttempt = 0; nAttempt < 20; ++nAttempt)
    {
        POINT after;
        if (!::GetCursorPos(&cursor) || window.GetCursorPosition(&position, 0) != 0 || !::GetCursorPos(&after))
            return false;
        if (SamePoint(cursor, after))
            return true;
    }
    return false;
}

} // namespace

TEST(GenericWindowDesktop, CursorPositionThroughTheViewTransform)
{
    WindowTestProducer *pProducer = new WindowTestProducer;
    // Doubles both coordinates and shifts x alone by 5, so swapped axes or a forgotten shift
    // change the numbers.
    pProducer->m_affine = KGLAffine{2, 0, 0, 2, 5, 0};
    TestGenericWindow window(pProducer);
    window.SetOptionalFlags(KGLAbstractWindow::flagAllowClose);
    ASSERT_EQ(0, window.CreateDisplay(L"cursor", 0, 200, 150, 0, 0));
    // Client (0, 0) turned into screen coordinates, so the expected point takes in the caption and
    // the frame, wherever the window was placed.
    POINT origin = {0, 0};
    ::ClientToScreen(window.GetWindowHandle(), &origin);
    // View (10, 20) lies at client (2 x 10 + 5, 2 x 20).
    const POINT expected = {origin.x + 25, origin.y + 40};
    KGLPoint position;
    ASSERT_TRUE(MoveThenRead(window, 10, 20, expected, position)) << "the pointer never stayed at the move's place";
    // Reading goes through the transform backwards: (25 - 5) / 2 = 10 and 40 / 2 = 20.
    EXPECT_EQ(10, position.x);
    EXPECT_EQ(20, position.y);
    K2DVector point(10, 20);
    // The same conversion without the pointer, done in place on the vector: view to screen first,
    // then back to the view point it started from.
    window.ScreenPositionFromClient(&point);
    EXPECT_EQ(expected.x, point.x);
    EXPECT_EQ(expected.y, point.y);
    window.ClientPositionFromScreen(&point);
    EXPECT_EQ(10, point.x);
    EXPECT_EQ(20, point.y);
    EXPECT_EQ(0, window.CloseDisplay());
    // Closed: screen coordinates unchanged.
    POINT cursor;
    ASSERT_TRUE(ReadSteady(window, cursor, position));
    EXPECT_EQ(cursor.x, position.x);
    EXPECT_EQ(cursor.y, position.y);
}

// The wide caption is read back with GetWindowTextA, so it comes in the system code page. The
// expected bytes hold where that is the Japanese one; the three characters take two bytes each,
// six in all.
TEST(GenericWindowCaption, JapaneseCaptionInTheSystemCodePage)
{
    TestGenericWindow window;
    EXPECT_EQ(1, window.SetWindowCaption(L"closed"));
    window.SetOptionalFlags(kInvisible);
    ASSERT_EQ(0, window.CreateDisplay(L"first", 0, 100, 80, 0, 0));
    char szText[64] = {};
    ::GetWindowTextA(window.GetWindowHandle(), szText, sizeof(szText));
    EXPECT_STREQ("first", szText);
    EXPECT_EQ(0, window.SetWindowCaption(L"\u65E5\u672C\u8A9E"));
    ::GetWindowTextA(window.GetWindowHandle(), szText, sizeof(szText));
    EXPECT_STREQ("\x93\xfa\x96\x7b\x8c\xea", szText) << "Shift-JIS bytes";
    // The monitor's current rate, as the display reports it.
    DEVMODEA mode = {};
    // EnumDisplaySettingsA needs the structure's size beforehand. Asking the display at run time
    // keeps the expected rate independent of the machine.
    mode.dmSize = sizeof(mode);
    ::EnumDisplaySettingsA(nullptr, ENUM_CURRENT_SETTINGS, &mode);
    EXPECT_EQ(static_cast<int>(mode.dmDisplayFrequency), window.GetMonitorFrequency());
    EXPECT_EQ(0, window.CloseDisplay());
    EXPECT_EQ(0, window.GetMonitorFrequency());
}

// Goes from the plain producer to a wrapped one, exchanges the method and goes back again.
// Pointers are compared throughout, since they show whether an object was kept or built anew.
TEST(GenericWindowStereo, InstallingAndRemovingDisplayModes)
{
    WindowTestProducer *pPlain = new WindowTestProducer;
    TestGenericWindow window(pPlain);
    EXPECT_EQ(1, window.SetStereoDisplayMode(L"AnaglyphView", 0)) << "closed";
    window.SetOptionalFlags(kInvisible);
    ASSERT_EQ(0, window.CreateDisplay(L"stereo", 0, 160, 120, 0, 0));

    ASSERT_EQ(0, window.SetStereoDisplayMode(L"AnaglyphView", 0));
    auto *pWrapper = static_cast<KGLWindowDisplayMethodProducer *>(
        window.GetViewProducer()->DynamicCast(&KGLWindowDisplayMethodProducer::m_RuntimeClass));
    ASSERT_NE(nullptr, pWrapper);
    // The wrapper encloses the window's own producer and does not replace it. That is why removing
    // the mode can later return the very same object.
    EXPECT_EQ(pPlain, pWrapper->GetInnerProducer());
    KGLWindowDisplayMethod *pMethod = pWrapper->GetDisplayMethod();
    ASSERT_NE(nullptr, pMethod);
    EXPECT_TRUE(window.IsSupportedStereoDisplayMode(L"AnaglyphView"));
    // Laid out: the wrapper's images have the client size.
    EXPECT_EQ(160, pWrapper->GetColorImage(0).GetWidth());
    EXPECT_EQ(120, pWrapper->GetDepthImage().GetHeight());
    // The current mode again: the value is only passed on.
    EXPECT_EQ(0, window.SetStereoDisplayMode(L"AnaglyphView", 1));
    // Both pointers are unchanged, so repeating the mode with another value rebuilds neither the
    // wrapper nor the method.
    EXPECT_EQ(pWrapper, window.GetViewProducer());
    EXPECT_EQ(pMethod, pWrapper->GetDisplayMethod());

    // Another method replaces the first in the same wrapper; "" removes
    // the wrapper and gives the window its own producer back.
    EXPECT_EQ(0, window.SetStereoDisplayMode(L"InterleavedView", 0));
    EXPECT_EQ(pWrapper, window.GetViewProducer());
    EXPECT_TRUE(window.IsSupportedStereoDisplayMode(L"InterleavedView"));
    EXPECT_EQ(0, window.SetStereoDisplayMode(L"", 0));
    EXPECT_EQ(pPlain, window.GetViewProducer());
    EXPECT_FALSE(window.IsSupportedStereoDisplayMode(L"InterleavedView"));
    // A name without a method keeps the plain producer and its answer.
    EXPECT_EQ(0, window.SetStereoDisplayMode(L"NoSuchView", 0));
    EXPECT_EQ(pPlain, window.GetViewProducer());
    EXPECT_EQ(0, window.CloseDisplay());
}
