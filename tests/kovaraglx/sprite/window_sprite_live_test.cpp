// A window sprite on the runner's display, drawn through the test producer:
// the presented frame read back from the window, posted clicks, the system
// mouse capture and hover refresh.
#include "base/nsl_win32.h"
#include "common/kovaragl/kgl_image_object.h"
#include "tests/support/kovaraglx/sprite_test_window_producer.h"
#include "win32/kovaraglx/sprite/kglx_window_sprite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// A solid child that counts what reaches it (on the UI thread).
class CountedChild : public KGLSprite
{
public:
    CountedChild(uint32_t nArgb, int32_t w, int32_t h, int32_t x, int32_t y)
    {
        EXPECT_EQ(m_image.CreateImage(w, h, formatARGB, 32, 0, 1, 0), 0);
        m_image.FillImage(&nArgb, nullptr);
        AttachImage(&m_image, nullptr);
        SetPosition(x, y);
    }
    ~CountedChild() override { AttachImage(nullptr, nullptr); }
    bool OnButtonDown(double x, double y, uint64_t nFlags) override
    {
        ++m_nDowns;
        return KGLSprite::OnButtonDown(x, y, nFlags);
    }
    bool OnButtonUp(double x, double y, uint64_t nFlags) override
    {
        ++m_nUps;
        return KGLSprite::OnButtonUp(x, y, nFlags);
    }
    bool OnMouseMove(double x, double y, uint64_t nFlags) override
    {
        ++m_nMoves;
        return KGLSprite::OnMouseMove(x, y, nFlags);
    }
    void OnMouseLeave(uint64_t nFlags) override
    {
        ++m_nLeaves;
        KGLSprite::OnMouseLeave(nFlags);
    }

    KGLImage m_image;
    std::atomic<int> m_nDowns{0}, m_nUps{0}, m_nMoves{0}, m_nLeaves{0};
};

// Waits up to a minute (by the clock) for the condition, polling.
template <class F> bool WaitFor(F condition)
{
    const ULONGLONG nDeadline = ::GetTickCount64() + 60000;
    while (::GetTickCount64() < nDeadline)
    {
        if (condition())
            return true;
        ::Sleep(10);
    }
    return condition();
}

// The client area's pixels, read back from the window, as 0xRRGGBB.
std::vector<uint32_t> ReadClient(HWND hWnd, int w, int h)
{
    std::vector<uint32_t> pixels((size_t)w * h, 0);
    HDC hWindow = ::GetDC(hWnd);
    HDC hMemory = ::CreateCompatibleDC(hWindow);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void *pBits = nullptr;
    HBITMAP hBitmap = ::CreateDIBSection(hMemory, &info, DIB_RGB_COLORS, &pBits, nullptr, 0);
    HGDIOBJ hPrevious = ::SelectObject(hMemory, hBitmap);
    ::BitBlt(hMemory, 0, 0, w, h, hWindow, 0, 0, SRCCOPY);
    ::GdiFlush();
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<const uint32_t *>(pBits)[i] & 0xFFFFFF;
    ::SelectObject(hMemory, hPrevious);
    ::DeleteObject(hBitmap);
    ::DeleteDC(hMemory);
    ::ReleaseDC(hWnd, hWindow);
    return pixels;
}

} // namespace

TEST(WindowSpriteLive, PresentsItsTreeAndTakesInput)
{
    kglx_test::SpriteTestWindowProducer::Install install;
    KGLWindowSprite window;
    kglx_test::SpriteTestWindowProducer *pProducer = install.Last();
    ASSERT_NE(pProducer, nullptr);
    CountedChild red(0xFFFF0000, 40, 30, 20, 10);
    CountedChild blue(0xFF0000FF, 50, 40, 100, 80);
    window.AttachChild(&red);
    window.AttachChild(&blue);
    ASSERT_EQ(window.CreateWindow(L"window sprite", 320, 240, 0, nullptr), 0);
    HWND hWnd = window.GetWindowHandle();
    ASSERT_NE(hWnd, nullptr);
    ::ShowWindow(hWnd, SW_SHOW);

    // A frame painted after the tree was made and presented.
    KSystem::KSignalEvent painted;
    ASSERT_EQ(painted.Create(false), 0);
    window.AddPaintWaiter(&painted);
    window.PostUpdate(nullptr);
    ASSERT_EQ(painted.Wait(20000), 0);
    const int nPresents = pProducer->GetPresentCount();
    window.PostUpdate(nullptr);
    ASSERT_TRUE(WaitFor([&] { return pProducer->GetPresentCount() > nPresents; }));

    // The picture: black (the root's fill, ARGB 0), the two solid children.
    KGLSize client = window.GetClientSize();
    ASSERT_EQ(client.w, 320);
    ASSERT_EQ(client.h, 240);
    const std::vector<uint32_t> pixels = ReadClient(hWnd, 320, 240);
    int nWrong = 0;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x)
        {
            uint32_t expected = 0;
            if (x >= 20 && x < 60 && y >= 10 && y < 40)
                expected = 0xFF0000;
            else if (x >= 100 && x < 150 && y >= 80 && y < 120)
                expected = 0x0000FF;
            if (pixels[(size_t)y * 320 + x] != expected && nWrong++ < 5)
                ADD_FAILURE() << "pixel " << x << ", " << y << ": " << std::hex << pixels[(size_t)y * 320 + x];
        }
    EXPECT_EQ(nWrong, 0);

    // Posted clicks at a child reach that child.
    ::PostMessageW(hWnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(30, 20));
    ::PostMessageW(hWnd, WM_LBUTTONUP, 0, MAKELPARAM(30, 20));
    EXPECT_TRUE(WaitFor([&] { return red.m_nDowns.load() == 1 && red.m_nUps.load() == 1; }));
    EXPECT_EQ(blue.m_nDowns.load(), 0);

    // The capture reaches the system window; a release from another thread
    // goes through the UI thread.
    struct Capture
    {
        static int Take(KGLGenericWindow *pWindow, void *pChild)
        {
            static_cast<KGLSprite *>(pChild)->SetMouseCapture();
            return ::GetCapture() == pWindow->GetWindowHandle() ? 0 : 1;
        }
        static int Held(KGLGenericWindow *pWindow, void *)
        {
            return ::GetCapture() == pWindow->GetWindowHandle() ? 1 : 0;
        }
    };
    EXPECT_EQ(window.CallMethodOnUIThread(&Capture::Take, static_cast<KGLSprite *>(&blue)), 0);
    EXPECT_EQ(blue.ReleaseMouseCapture(), 0);
    EXPECT_TRUE(WaitFor([&] { return window.CallMethodOnUIThread(&Capture::Held, nullptr) == 0; }));

    // A child moved under a resting cursor: the refresh sends leave and move.
    window.MoveCursorPosition(30, 20, 0);
    window.RefreshMouseHover();
    const int nBlueMoves = blue.m_nMoves.load();
    EXPECT_GE(red.m_nMoves.load(), 1);
    red.SetPosition(200, 150);
    blue.SetPosition(10, 5);
    window.RefreshMouseHover();
    EXPECT_GE(red.m_nLeaves.load(), 1);
    EXPECT_GT(blue.m_nMoves.load(), nBlueMoves);

    EXPECT_EQ(window.CloseWindow(), 0);
    window.DetachAllChildren();
}
