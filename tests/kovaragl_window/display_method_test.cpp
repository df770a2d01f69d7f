// The GDI display methods: anaglyph mixing and row or column interleaving
// computed from their formulas, mismatched views, the interleave parity of a
// real window and its parameter, the GDI present read back from a real
// window, and the factory's names.
#include "base/nsl_win32.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/kgl_image_object.h"
#include "test_window.h"
#include "win32/kovaragl/window/kgl_window_display_method.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace KovaraGL;

namespace {

// A plain top-level window without frame at (x, y).
HWND CreateTestWindow(int x, int y, int w, int h)
{
    static const wchar_t kClass[] = L"KGLDisplayMethodTestWindow";
    WNDCLASSW wc = {};
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    ::RegisterClassW(&wc);
    HWND hWnd =
        ::CreateWindowExW(0, kClass, L"", WS_POPUP | WS_VISIBLE, x, y, w, h, nullptr, nullptr, wc.hInstance, nullptr);
    if (hWnd != nullptr)
        ::UpdateWindow(hWnd);
    return hWnd;
}

// A 32-bit image whose pixels the function gives: (x, y) -> word.
void MakeImage(KGLImage &image, uint32_t nFormat, int32_t w, int32_t h,
               const std::function<uint32_t(int32_t, int32_t)> &pixel, uint32_t nDepth = 32)
{
    KGLImageInfo info;
    info.format = nFormat;
    info.depth = nDepth;
    info.width = w;
    info.height = h;
    ASSERT_EQ(0, image.CreateBuffer(&info, 0, 1, 0));
    KGLImageInfo locked;
    uint8_t *p = image.LockBuffer(&locked, 3, nullptr);
    ASSERT_NE(nullptr, p);
    if (nDepth == 32)
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                reinterpret_cast<uint32_t *>(p + y * locked.pitchLine)[x] = pixel(x, y);
    image.UnlockBuffer(3);
}

uint32_t PixelAt(KGLImage &image, int32_t x, int32_t y)
{
    KGLImageInfo info;
    uint8_t *p = image.LockBuffer(&info, 1, nullptr);
    const uint32_t word = p != nullptr ? reinterpret_cast<uint32_t *>(p + y * info.pitchLine)[x] : 0xDEADBEEF;
    image.UnlockBuffer(1);
    return word;
}

// Word of view v (0 or 1) at (x, y): distinct per view, row and column.
uint32_t Tag(int v, int32_t x, int32_t y)
{
    return 0xFF000000u | (static_cast<uint32_t>(v) << 16) | (static_cast<uint32_t>(y) << 8) | static_cast<uint32_t>(x);
}

uint32_t Swapped(uint32_t word)
{
    return (word & 0xFF00FF00u) | ((word >> 16) & 0xFF) | ((word & 0xFF) << 16);
}

} // namespace

TEST(DisplayMethod, AnaglyphMix)
{
    struct Case
    {
        uint32_t view0, view1;
        uint32_t expected; // blue, green, red in bytes 0, 1, 2
    } cases[] = {
        {0xFFFFFFFF, 0xFF000000, 0x0000FF7F}, // blue 127, green 255, red 0
        {0xFF000000, 0xFFFFFFFF, 0x00FD007F}, // blue 127, green 0, red 253
        {0xFF102040, 0xFF804020, 0},
    };
    // The third case from the formulas: view 0 blue 0x40, green 0x20; view
    // 1 blue 0x20, green 0x40, red 0x80.
    cases[2].expected = static_cast<uint32_t>((0x40 + 0x20) >> 1) | (0x20u << 8) |
                        (static_cast<uint32_t>((0x80 >> 1) + (0x40 >> 2) + (0x20 >> 2)) << 16);
    TestWindow window;
    for (const Case &c : cases)
    {
        KGLAnaglyphGDIDisplayMethod method;
        method.SetViewSize(&window, 4, 3);
        KGLImage view0, view1;
        MakeImage(view0, 1, 4, 3, [&](int32_t, int32_t) { return c.view0; });
        MakeImage(view1, 1, 4, 3, [&](int32_t, int32_t) { return c.view1; });
        method.Present(&window, &view0, &view1);
        for (int32_t y = 0; y < 3; ++y)
            for (int32_t x = 0; x < 4; ++x)
                EXPECT_EQ(c.expected, PixelAt(method.GetOutputImage(), x, y) & 0x00FFFFFF) << x << "," << y;
    }

    // Format 3 views read red first: a view 0 with red 0xFF only gives the
    // green-free, blue-free result of a red view.
    KGLAnaglyphGDIDisplayMethod method;
    method.SetViewSize(&window, 2, 2);
    KGLImage red0, black1;
    MakeImage(red0, 3, 2, 2, [](int32_t, int32_t) { return 0xFF0000FFu; }); // red in byte 0
    MakeImage(black1, 3, 2, 2, [](int32_t, int32_t) { return 0xFF000000u; });
    method.Present(&window, &red0, &black1);
    EXPECT_EQ(0u, PixelAt(method.GetOutputImage(), 1, 1) & 0x00FFFFFF);

    // Mismatched sizes or depths write no pixel.
    KGLImage small, wide;
    MakeImage(small, 1, 2, 2, [](int32_t, int32_t) { return 0xFFFFFFFFu; });
    MakeImage(wide, 1, 3, 2, [](int32_t, int32_t) { return 0xFFFFFFFFu; });
    KGLAnaglyphGDIDisplayMethod fresh;
    fresh.SetViewSize(&window, 2, 2);
    fresh.Present(&window, &small, &wide);
    EXPECT_EQ(0u, PixelAt(fresh.GetOutputImage(), 0, 0));
    KGLImage deep24;
    MakeImage(deep24, 1, 2, 2, nullptr, 24);
    fresh.Present(&window, &small, &deep24);
    EXPECT_EQ(0u, PixelAt(fresh.GetOutputImage(), 1, 1));
}

TEST(DisplayMethod, InterleaveRowsColumnsAndFormats)
{
    TestWindow window;
    struct Case
    {
        uint32_t nValue;
        uint32_t nFormat;
    } cases[] = {{0, 1}, {2, 1}, {1, 1}, {3, 1}, {0, 3}, {1, 3}};
    for (const Case &c : cases)
    {
        KGLInterleavedGDIDisplayMethod method;
        ASSERT_EQ(0, method.SetStereoParameter(&window, L"InterleavedView", c.nValue, 0));
        method.SetViewSize(&window, 5, 4);
        KGLImage view0, view1;
        MakeImage(view0, c.nFormat, 5, 4, [](int32_t x, int32_t y) { return Tag(0, x, y); });
        MakeImage(view1, c.nFormat, 5, 4, [](int32_t x, int32_t y) { return Tag(1, x, y); });
        method.Present(&window, &view0, &view1);
        const bool bColumns = (c.nValue & 1) != 0, bExchange = (c.nValue & 2) != 0;
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 5; ++x)
            {
                const int nOdd = bColumns ? (x & 1) : (y & 1);
                const int nView = nOdd ^ (bExchange ? 1 : 0);
                uint32_t expected = Tag(nView, x, y);
                if (c.nFormat == 3)
                    expected = Swapped(expected);
                EXPECT_EQ(expected, PixelAt(method.GetOutputImage(), x, y))
                    << "value " << c.nValue << " format " << c.nFormat << " at " << x << "," << y;
            }
    }
}

TEST(DisplayMethod, InterleaveParityAndParameter)
{
    HWND hWnd = CreateTestWindow(40, 40, 64, 48);
    ASSERT_NE(nullptr, hWnd);
    TestWindow window(hWnd);
    KGLInterleavedGDIDisplayMethod method;
    EXPECT_EQ(-1, method.SetStereoParameter(&window, L"AnaglyphView", 0, 0));
    EXPECT_EQ(-1, method.SetStereoParameter(&window, nullptr, 0, 0));
    // Value 0 again with high word 0: nothing recomputed.
    EXPECT_EQ(0, method.SetStereoParameter(&window, L"InterleavedView", 0, 0));
    EXPECT_EQ(0, window.m_nUpdates);

    auto origin = [&] {
        POINT p = {0, 0};
        ::ClientToScreen(hWnd, &p);
        return p;
    };
    method.OnWindowMoved(&window);
    const uint32_t nStart = (origin().y & 1) ? 2 : 0;
    EXPECT_EQ(nStart, method.GetParity());
    const int nUpdates = window.m_nUpdates;
    // One pixel down in rows mode: the parity changes, one update.
    ::SetWindowPos(hWnd, nullptr, 40, 41, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    method.OnWindowMoved(&window);
    EXPECT_EQ(nStart ^ 2, method.GetParity());
    EXPECT_EQ(nUpdates + 1, window.m_nUpdates);
    // One pixel to the right: nothing.
    ::SetWindowPos(hWnd, nullptr, 41, 41, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    method.OnWindowMoved(&window);
    EXPECT_EQ(nStart ^ 2, method.GetParity());
    EXPECT_EQ(nUpdates + 1, window.m_nUpdates);
    // A non-zero high word recomputes with the same low word: columns mode
    // now reads the odd x.
    EXPECT_EQ(0, method.SetStereoParameter(&window, L"InterleavedView", 0, 1));
    EXPECT_EQ(0, method.SetStereoParameter(&window, L"InterleavedView", 1, 0));
    EXPECT_EQ((origin().x & 1) ? 2u : 0u, method.GetParity());
    ::DestroyWindow(hWnd);
}

TEST(DisplayMethod, GdiPresentAndNames)
{
    HWND hWnd = CreateTestWindow(0, 0, 32, 16);
    ASSERT_NE(nullptr, hWnd);
    TestWindow window(hWnd);
    KGLWindowGDIDisplayMethod gdi;
    KGLImage image;
    MakeImage(image, 1, 32, 16, [](int32_t x, int32_t y) { return 0xFF000000u | (x * 8u) << 8 | (y * 16u); });
    EXPECT_EQ(0, gdi.Present(&window, &image, nullptr));
    HDC hDC = ::GetDC(hWnd);
    for (int32_t y : {0, 7, 15})
        for (int32_t x : {0, 13, 31})
        {
            const COLORREF c = ::GetPixel(hDC, x, y);
            EXPECT_EQ(static_cast<uint32_t>(RGB(0, x * 8, y * 16)), static_cast<uint32_t>(c)) << x << "," << y;
        }
    ::ReleaseDC(hWnd, hDC);
    ::DestroyWindow(hWnd);

    EXPECT_TRUE(gdi.IsStereoMode(&window, L""));
    EXPECT_TRUE(gdi.IsStereoMode(&window, nullptr));
    EXPECT_EQ(0, gdi.SetStereoParameter(&window, L"", 0, 0));
    EXPECT_EQ(-1, gdi.SetStereoParameter(&window, L"AnaglyphView", 0, 0));
    EXPECT_FALSE(gdi.IsStereo());

    for (const wchar_t *pwszName :
         {L"", static_cast<const wchar_t *>(nullptr), L"anaglyphview", L"DDStereoscopic", L"OpenGLQuadBuffer"})
        EXPECT_EQ(nullptr, CreateDisplayMethod(pwszName));
    std::unique_ptr<KGLWindowDisplayMethod> pAnaglyph(CreateDisplayMethod(L"AnaglyphView"));
    std::unique_ptr<KGLWindowDisplayMethod> pInterleaved(CreateDisplayMethod(L"InterleavedView"));
    ASSERT_NE(nullptr, pAnaglyph);
    ASSERT_NE(nullptr, pInterleaved);
    EXPECT_TRUE(pAnaglyph->IsStereoMode(nullptr, L"AnaglyphView"));
    EXPECT_FALSE(pAnaglyph->IsStereoMode(nullptr, nullptr));
    EXPECT_TRUE(pInterleaved->IsStereo());
    EXPECT_STREQ("KovaraGL::KGLInterleavedGDIDisplayMethod", pInterleaved->GetClassName());
}
