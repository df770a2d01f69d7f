// The screen capture: a window printed through PrintWindow, the screen
// through the block transfer, a window that has gone, sizes, and the
// synthetic key, wheel and cursor input a focused window sees.
#include "win32/kovaragl/kgl_screen_capture.h"

#include "base/nsl_win32.h"
#include "tests/kovaragl/image_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

using namespace KovaraGL;
using kgl_test::PixelOf;

namespace {

// The width is even, so the colour boundary falls exactly between columns 31 and 32, and every
// pixel has one expected colour.
const int kWidth = 64, kHeight = 32;
// Red and blue differ within each colour, so a capture that swapped the two channels would fail
// the comparison.
const COLORREF kLeft = RGB(0x20, 0xC0, 0x40), kRight = RGB(0xE0, 0x10, 0x90);

struct KeyMessage
{
    WPARAM key;
    bool extended;
};
// TestProc appends here while messages are pumped. The lists outlive a window, so a test clears
// them before it injects.
std::vector<KeyMessage> g_keyUps;
// The events as injected (virtual key and extended flag), seen by a
// low-level hook.
std::vector<KeyMessage> g_injected;
std::vector<int> g_wheelDeltas;

// Left half one colour, right half another.
void PaintHalves(HDC hdc)
{
    RECT left = {0, 0, kWidth / 2, kHeight}, right = {kWidth / 2, 0, kWidth, kHeight};
    HBRUSH a = ::CreateSolidBrush(kLeft), b = ::CreateSolidBrush(kRight);
    ::FillRect(hdc, &left, a);
    ::FillRect(hdc, &right, b);
    ::DeleteObject(a);
    ::DeleteObject(b);
}

// Windows calls a low-level hook on the thread that installed it, through that thread's message
// loop, so the test has to pump while the hook is set. Only releases are recorded, and each event
// is passed on so that it still reaches the window.
LRESULT CALLBACK KeyboardHook(int code, WPARAM wp, LPARAM lp)
{
    if (code == HC_ACTION)
    {
        const KBDLLHOOKSTRUCT *p = reinterpret_cast<const KBDLLHOOKSTRUCT *>(lp);
        if ((p->flags & LLKHF_UP) != 0)
            g_injected.push_back({p->vkCode, (p->flags & LLKHF_EXTENDED) != 0});
    }
    return ::CallNextHookEx(nullptr, code, wp, lp);
}

LRESULT CALLBACK TestProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg)
    {
    // Printing hands over its own device context in wParam, so this case paints there without
    // BeginPaint.
    case WM_PRINTCLIENT:
        PaintHalves(reinterpret_cast<HDC>(wp));
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // BeginPaint also validates the update region. Without it WM_PAINT would keep coming and
        // the inner loop of Pump would not run dry.
        PaintHalves(::BeginPaint(hwnd, &ps));
        ::EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_KEYUP:
    case WM_SYSKEYUP:
        // Bit 24 of lParam is the extended-key flag of a key message.
        g_keyUps.push_back({wp, (lp & (1 << 24)) != 0});
        return 0;
    case WM_MOUSEWHEEL:
        g_wheelDeltas.push_back(GET_WHEEL_DELTA_WPARAM(wp));
        return 0;
    default:
        return ::DefWindowProcW(hwnd, msg, wp, lp);
    }
}

// A visible top-level window with a client area of kWidth x kHeight.
class TestWindow
{
public:
    TestWindow()
    {
        // The window class is registered once per process, and later windows reuse it.
        static ATOM atom = 0;
        if (atom == 0)
        {
            WNDCLASSW wc = {};
            wc.lpfnWndProc = TestProc;
            wc.hInstance = ::GetModuleHandleW(nullptr);
            wc.lpszClassName = L"NolvixScreenCaptureTest";
            wc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
            atom = ::RegisterClassW(&wc);
        }
        RECT r = {0, 0, kWidth, kHeight};
        ::AdjustWindowRectEx(&r, WS_POPUP, FALSE, WS_EX_TOPMOST);
        hwnd = ::CreateWindowExW(WS_EX_TOPMOST, L"NolvixScreenCaptureTest", L"capture", WS_POPUP | WS_VISIBLE, 40, 50,
                                 r.right - r.left, r.bottom - r.top, nullptr, nullptr, ::GetModuleHandleW(nullptr),
                                 nullptr);
        ::UpdateWindow(hwnd);
        Pump();
    }
    ~TestWindow()
    {
        // A test may already have destroyed the window itself, as PrintsTheWindow does.
        if (::IsWindow(hwnd))
            ::DestroyWindow(hwnd);
    }
    // Dispatches messages for about ms milliseconds, with at least one pass even for 0. The signed
    // difference keeps the deadline right when the tick count wraps: with a start of 0xFFFFFFF0
    // and 100 ms, end is 0x54, and at 0xFFFFFFF8 the difference is -92, so the loop goes on.
    static void Pump(DWORD ms = 100)
    {
        const DWORD end = ::GetTickCount() + ms;
        do
        {
            MSG msg;
            while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            {
                ::TranslateMessage(&msg);
                ::DispatchMessageW(&msg);
            }
            ::Sleep(5);
        } while (static_cast<int32_t>(::GetTickCount() - end) < 0);
    }
    // Pumps for at least ms and on until the condition holds, a minute at
    // most: on a loaded machine input can arrive well after ms.
    template <class Condition> void PumpUntil(Condition condition, DWORD ms = 300)
    {
        // This wait runs in full even if the condition already holds, so a surplus message can
        // still arrive and upset an exact count. A timeout is not reported; the caller has to
        // assert the result.
        Pump(ms);
        const DWORD end = ::GetTickCount() + 60000;
        while (!condition() && static_cast<int32_t>(::GetTickCount() - end) < 0)
            Pump(10);
    }
    HWND hwnd;
};

// COLORREF keeps red in its low byte, while the pixels compared here have it in the third: kLeft,
// 0x40C020, becomes 0x20C040.
uint32_t Rgb(COLORREF c)
{
    return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c);
}

// Every pixel of the picture shows the halves.
void ExpectHalves(KGLImage &image)
{
    // Mismatches are counted so that a bad picture gives one failure instead of up to 2048. The
    // mask leaves the top byte of the pixel out of the comparison.
    int wrong = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            wrong += (PixelOf(image, x, y) & 0xFFFFFF) != Rgb(x < kWidth / 2 ? kLeft : kRight);
    EXPECT_EQ(wrong, 0);
}

} // namespace

TEST(ScreenCapture, PrintsTheWindow)
{
    TestWindow window;
    ASSERT_NE(window.hwnd, nullptr);
    KGLScreenCapture capture;
    capture.SetWindow(window.hwnd, 7, 8);
    EXPECT_EQ(capture.GetWindow(), window.hwnd);
    EXPECT_TRUE(capture.IsLayeredWindows());
    EXPECT_EQ(capture.GetFlag(), 0);
    ASSERT_EQ(capture.SetSize(kWidth, kHeight), 0);
    KGLImage *pImage = capture.Capture();
    ASSERT_NE(pImage, nullptr);
    ExpectHalves(*pImage);

    // The same size keeps the image; a new one makes another.
    const KGLImageBuffer *pBuffer = pImage->GetImageBuffer();
    // An unchanged buffer address shows that the repeated size allocated nothing new.
    EXPECT_EQ(capture.SetSize(kWidth, kHeight), 0);
    EXPECT_EQ(pImage->GetImageBuffer(), pBuffer);
    EXPECT_EQ(capture.SetSize(kWidth, kHeight + 1), 0);
    EXPECT_EQ(pImage->GetHeight(), kHeight + 1);

    ::DestroyWindow(window.hwnd);
    EXPECT_EQ(capture.Capture(), nullptr);
}

TEST(ScreenCaptureDesktop, CopiesTheScreenAtTheWindowsPlace)
{
    TestWindow window;
    ASSERT_NE(window.hwnd, nullptr);
    ::SetWindowPos(window.hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    ::InvalidateRect(window.hwnd, nullptr, TRUE);
    // The block transfer reads what is on the screen, so the repaint must have landed before the
    // capture.
    window.Pump(300);
    POINT origin = {0, 0};
    ::ClientToScreen(window.hwnd, &origin);
    KGLScreenCapture capture;
    capture.SetWindow(nullptr);
    capture.SetOrigin(origin.x, origin.y);
    ASSERT_EQ(capture.SetSize(kWidth, kHeight), 0);
    KGLImage *pImage = capture.Capture();
    ASSERT_NE(pImage, nullptr);
    ExpectHalves(*pImage);
}

TEST(ScreenCaptureDesktop, InjectedInputReachesTheFocusedWindow)
{
    TestWindow window;
    ASSERT_NE(window.hwnd, nullptr);
    ::SetForegroundWindow(window.hwnd);
    ::SetFocus(window.hwnd);
    window.PumpUntil([&] { return ::GetFocus() == window.hwnd; });
    ASSERT_EQ(::GetFocus(), window.hwnd);

    g_keyUps.clear();
    g_injected.clear();
    // The hook may fail to install. The wait then relies on the window's messages alone, and the
    // missing hook is reported after those are checked.
    HHOOK hook = ::SetWindowsHookExW(WH_KEYBOARD_LL, KeyboardHook, ::GetModuleHandleW(nullptr), 0);
    EXPECT_EQ(KGLScreenCapture::InjectKey(VK_RSHIFT, 0, 0, true), 0);
    window.PumpUntil([&] { return g_keyUps.size() >= 2 && (hook == nullptr || g_injected.size() >= 2); });
    if (hook != nullptr)
        ::UnhookWindowsHookEx(hook);
    // The right shift key with the extended flag, then the generic one.
    ASSERT_EQ(g_keyUps.size(), 2u);
    // A window message may carry the generic code for either shift key, so both are accepted; the
    // hook's record below must name the right one.
    EXPECT_TRUE(g_keyUps[0].key == VK_SHIFT || g_keyUps[0].key == VK_RSHIFT);
    EXPECT_EQ(g_keyUps[1].key, static_cast<WPARAM>(VK_SHIFT));
    ASSERT_NE(hook, nullptr);
    ASSERT_EQ(g_injected.size(), 2u);
    EXPECT_EQ(g_injected[0].key, static_cast<WPARAM>(VK_RSHIFT));
    EXPECT_TRUE(g_injected[0].extended);
    EXPECT_EQ(g_injected[1].key, static_cast<WPARAM>(VK_SHIFT));
    EXPECT_FALSE(g_injected[1].extended);

    // The wheel message may go to the window under the cursor instead of the focused one, so the
    // cursor is put over this window as well.
    POINT centre = {kWidth / 2, kHeight / 2};
    ::ClientToScreen(window.hwnd, &centre);
    ::SetCursorPos(centre.x, centre.y);
    g_wheelDeltas.clear();
    EXPECT_EQ(KGLScreenCapture::InjectMouseButton(6, -256), 0);
    window.PumpUntil([] { return !g_wheelDeltas.empty(); });
    ASSERT_EQ(g_wheelDeltas.size(), 1u);
    // The window must see one backward notch, minus WHEEL_DELTA, though -256 was passed in.
    EXPECT_EQ(g_wheelDeltas[0], -120);

    const int width = ::GetSystemMetrics(SM_CXSCREEN);
    // An x equal to the screen width must end on the last column, for example 1919 on a screen
    // 1920 wide, give or take one pixel.
    EXPECT_EQ(KGLScreenCapture::InjectMouseMove(width, 0, false), 0);
    window.PumpUntil(
        [&] {
            POINT now = {};
            return ::GetCursorPos(&now) && std::abs(now.x - (width - 1)) <= 1 && std::abs(now.y) <= 1;
        },
        200);
    POINT at = {};
    ASSERT_TRUE(::GetCursorPos(&at));
    EXPECT_LE(std::abs(at.x - (width - 1)), 1);
    EXPECT_LE(std::abs(at.y), 1);
    // The cursor starts at the right edge, so it has room to go left. Only the direction is
    // checked, since pointer speed and acceleration settings can change the distance of a relative
    // move.
    EXPECT_EQ(KGLScreenCapture::InjectMouseMove(-10, 5, true), 0);
    window.PumpUntil(
        [&] {
            POINT now = {};
            return ::GetCursorPos(&now) && now.x < at.x;
        },
        200);
    POINT moved = {};
    ASSERT_TRUE(::GetCursorPos(&moved));
    EXPECT_LT(moved.x, at.x);
}
